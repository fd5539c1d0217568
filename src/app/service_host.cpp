/*
 * Adapts a host::Service to the window's Host interface. ServiceHost forwards each call to the
 * shared service, except ForgetSaved, whose failure is reworded into a sentence for the user.
 * startService creates and then starts the service, and returns the adapter only when both steps
 * succeed.
 */
#include "app/service_host.h"

namespace quillmar::app {

namespace {

class ServiceHost : public Host {
 public:
  explicit ServiceHost(std::shared_ptr<host::Service> s) : s_(std::move(s)) {}
  host::Status Snapshot() override { return s_->Snapshot(); }
  base::Result<std::string> newEasyPair(const base::ContextPtr& ctx, bool worldwide) override {
    return s_->newEasyPair(ctx, worldwide);
  }
  base::Result<void> Decide(const std::string& id, bool allow) override { return s_->Decide(id, allow); }
  base::Result<void> DecideTrusted(const std::string& id) override { return s_->DecideTrusted(id); }
  void End() override { s_->End(); }
  base::Result<void> SendFile(const std::filesystem::path& path) override { return s_->SendFile(path); }
  std::filesystem::path ReceivedFolder() override { return s_->ReceivedFolder(); }
  base::Result<void> ForgetSaved() override {
    // The service's own error text is kept inside the sentence so the cause stays visible.
    if (auto r = s_->ForgetSaved(); !r)
      return base::fail("Saved PCs could not be forgotten: their file could not be written (" + r.error().text() +
                        ").");
    return {};
  }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<host::Service> s_;
};

}  // namespace

base::Result<std::shared_ptr<Host>> startService(host::Config cfg) {
  auto s = host::Service::New(std::move(cfg));
  if (!s) return base::fail(s.error());
  // If Start fails, the created service is closed before the error is returned.
  if (auto started = (*s)->Start(); !started) {
    (*s)->Close();
    return base::fail(started.error());
  }
  return std::make_shared<ServiceHost>(std::move(*s));
}

}  // namespace quillmar::app
