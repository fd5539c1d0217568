#pragma once
// Win32 headers for the adapter and the small owners that give back every
// handle a call creates, on every way out of it.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/utf16.h"

namespace quillmar::platform {

// Runs a clean-up when the scope ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  // The resource has a new owner (e.g. Windows took a clipboard block).
  void dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

// A kernel handle closed with CloseHandle.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A COM interface pointer released when it goes.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: drops what is held first.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// UTF-8 and UTF-16 for Windows' wide-character calls. Ill-formed input
// becomes U+FFFD either way.
using base::narrow;
using base::widen;

// A DLL from the Windows system directory only, never from the program's
// folder or the current directory. Null when it cannot be loaded. Loaded
// libraries stay for the life of the process.
HMODULE systemLibrary(const wchar_t* name);

// A procedure of a system DLL bound by name; null when either is missing.
template <class Fn>
Fn systemProc(const wchar_t* library, const char* name) {
  HMODULE m = systemLibrary(library);
  if (!m) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// Called once at program start: later LoadLibrary calls, ours and those made
// inside Windows on our behalf, search the system directory only.
bool restrictDllSearch();

}  // namespace quillmar::platform
