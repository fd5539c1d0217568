#pragma once
// Saved PCs on the host's side: the computer's identity key, the records of
// trusted controllers and their file. Pure file and JSON work; the Service
// holds the list under rememberedMu and does the network calls.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "protocol/computer_proof.h"

namespace quillmar::host {

struct rememberedPC {
  std::string ID;
  std::string Account;
  std::string Key;
  std::string HostToken;
  std::string Controller;
  bool Trusted = false;
  bool Worldwide = false;
  bool operator==(const rememberedPC&) const = default;
};

void to_json(nlohmann::json& j, const rememberedPC& r);

// Members of outside JSON read leniently: "" or false when absent or of
// another type (records from the file, commands from the mailbox).
std::string textMember(const nlohmann::json& o, const char* key);
bool flagMember(const nlohmann::json& o, const char* key);

inline constexpr std::size_t rememberedLimit = 4;
inline constexpr std::size_t savedFileLimit = 65536;
inline constexpr std::string_view savedFileName = "saved-pcs.json";
inline constexpr std::string_view computerKeyFileName = "computer-identity.key";
inline constexpr std::string_view invalidComputerIdentityText = "invalid saved computer identity";

// What loadRemembered found: the usable records, and whether a file was
// there that could not be read as a list (kept aside before it is replaced).
struct loadedRemembered {
  std::vector<rememberedPC> records;
  bool unreadable = false;
};

// At most the first rememberedLimit valid, distinct records of the file's
// text; anything that is not a readable list gives none.
loadedRemembered parseRemembered(std::string_view text);
loadedRemembered loadRemembered(const std::filesystem::path& directory);

// Writes the list (null when absent) through a temporary file and a rename.
// A file that could not be read when loaded is first moved aside as
// "saved-pcs.json.unreadable", so a rewrite never loses it silently.
base::Result<void> persistRemembered(const std::filesystem::path& directory,
                                     const std::optional<std::vector<rememberedPC>>& list, bool keepUnreadable);

// The computer's Ed25519 seed, created on first use. Two processes racing
// to create it both end with the key of the one that linked its file first.
base::Result<protocol::Ed25519Seed> computerKey(const std::filesystem::path& directory);

// Deletes the temporary files of saved-device and identity writes that a
// crash cut short; at start, before anything writes.
void removeSavedLeftovers(const std::filesystem::path& directory);

}  // namespace quillmar::host
