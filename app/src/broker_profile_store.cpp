/*
 * Keeps each broker's credentials sealed in a file of its own, beside a plain file naming the
 * selected broker. Loading reads the bytes, opens them, parses the JSON, then checks broker and
 * rules; saving fills blanks from the old profile, validates, seals and replaces the file. A
 * broker can be selected only once its profile loads. Saving and selecting both read before they
 * write, so the caller has to keep other writers out meanwhile.
 */
#include "app/src/broker_profile_store.h"

#include "foundation/src/fs/fs.h"
#include "foundation/src/json/json.h"
#include "platform/paths.h"
#include "platform/protect.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace app {
namespace {

constexpr const char* kReadFailed = "Unable to read broker profiles.";
constexpr const char* kProtectFailed =
    "Windows could not access the protected profile. Re-enter your credentials.";
constexpr const char* kUnreadable = "Saved credentials are unreadable. Re-enter them to continue.";
constexpr const char* kSaveFailed = "Unable to save broker profiles to local app data.";

// Overwrites string values in place at any depth, which is why it iterates by reference. Keys and
// non-string values stay as they are.
void wipe_document(nlohmann::ordered_json& v) {
  if (v.is_string()) {
    foundation::crypto::wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& child : v) wipe_document(child);
  }
}

std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// The plaintext as a SavedProfile, or nothing when it is not one.
std::optional<SavedProfile> parse_saved_profile(std::string_view text) {
  auto parsed = foundation::json::parse_ordered(text);
  if (!parsed) return std::nullopt;
  nlohmann::ordered_json& doc = *parsed;
  std::optional<SavedProfile> out;
  // Two members with both names present means there is no extra key. The `contains` tests must
  // come before `doc[...]`, which would insert a missing key into this mutable document.
  if (doc.is_object() && doc.size() == 2 && doc.contains("revision") &&
      doc.contains("credentials") && doc["revision"].is_string()) {
    const auto uuid =
        foundation::crypto::Uuid::parse(doc["revision"].get_ref<const std::string&>());
    auto credentials = read_credentials(doc["credentials"]);
    if (uuid && credentials) out.emplace(SavedProfile{uuid->to_string(), std::move(*credentials)});
  }
  // `out` holds its own copies by now. After a successful parse there is no early return, so a
  // rejected document is wiped here too.
  wipe_document(doc);
  return out;
}

}  // namespace

std::expected<std::filesystem::path, std::string> broker_profiles_dir(
    const std::filesystem::path& local_data_dir) {
  // An empty path would otherwise give a relative folder, placed under whatever the working
  // directory is.
  if (local_data_dir.empty())
    return std::unexpected(std::string("Unable to locate local app data."));
  return local_data_dir / kProfilesFolderName;
}

std::filesystem::path broker_profile_path(const std::filesystem::path& folder, Broker broker) {
  return folder / (std::string(broker_key(broker)) + ".dpapi");
}

std::expected<std::optional<std::string>, std::string> read_profile_bytes(
    const std::filesystem::path& file) {
  // A missing file is a normal answer, not an error. The selection file is read through here as
  // well, under the same limit and error texts.
  auto read = foundation::fs::read_file(file, kMaxProfileFileBytes);
  if (read) return std::optional<std::string>(std::move(*read));
  switch (read.error().code) {
    case foundation::fs::Error::Code::kNotFound:
      return std::optional<std::string>();
    case foundation::fs::Error::Code::kTooLarge:
      return std::unexpected(std::string("The saved broker profile is too large."));
    default:
      return std::unexpected(std::string(kReadFailed));
  }
}

std::expected<foundation::crypto::SecureBytes, std::string> protect_profile_bytes(
    std::span<const std::byte> data, ProtectDirection direction,
    const std::filesystem::path& local_data_dir) {
  if (data.size() >= (std::uint64_t{1} << 32)) {
    return std::unexpected(std::string("Broker profile is too large."));
  }
  const platform::UserKeyProtector protector(local_data_dir / platform::kUserKeyFileName);
  // Sealing and opening use the same associated data and the same key path; changing either cuts
  // off profiles already on disk.
  const auto ad = bytes_of(kProfileAssociatedData);
  if (direction == ProtectDirection::kUnprotect) {
    auto opened = protector.unprotect(data, ad);
    if (!opened) return std::unexpected(std::string(kProtectFailed));
    return std::move(*opened);
  }
  auto sealed = protector.protect(data, ad);
  if (!sealed) return std::unexpected(std::string(kProtectFailed));
  return foundation::crypto::SecureBytes(sealed->begin(), sealed->end());
}

std::expected<void, std::string> persist_profile_file(const std::filesystem::path& target,
                                                      std::span<const std::byte> bytes) {
  // The folders are created here as private ones, so `replace_file` is told not to create parents
  // itself.
  if (!platform::create_private_folders(target.parent_path())) {
    return std::unexpected(std::string(kSaveFailed));
  }
  foundation::fs::ReplaceOptions options{.side = foundation::fs::SideName::unique(".tmp"),
                                         .create_parents = false,
                                         .permissions = 0600};
  auto done = foundation::fs::replace_file(target, bytes, options);
  // A folder sync that fails after the rename leaves the new file in place: the save happened.
  if (!done && done.error().code != foundation::fs::Error::Code::kSyncDir) {
    return std::unexpected(std::string(kSaveFailed));
  }
  return {};
}

// `folder` must have no trailing separator, because the key is looked up in its parent:
// /d/app/broker-profiles leads to /d/app, while /d/app/broker-profiles/ would lead to the profile
// folder itself.
std::expected<std::optional<SavedProfile>, std::string> load_broker_profile(
    const std::filesystem::path& folder, Broker broker) {
  auto bytes = read_profile_bytes(broker_profile_path(folder, broker));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<SavedProfile>();
  auto plain =
      protect_profile_bytes(bytes_of(**bytes), ProtectDirection::kUnprotect, folder.parent_path());
  if (!plain) return std::unexpected(std::move(plain.error()));
  // `plain` wipes itself when it goes.
  auto profile = parse_saved_profile(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!profile) return std::unexpected(std::string(kUnreadable));
  // Validation follows the broker named inside the set, so a Dhan set stored as kotak.dpapi could
  // pass it. This comparison ties the content to the file name.
  if (profile->credentials.broker() != broker) {
    return std::unexpected(std::string("Saved credentials do not match this broker."));
  }
  if (auto valid = validate_credentials(profile->credentials); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return profile;
}

std::expected<Broker, std::string> save_broker_profile(const std::filesystem::path& folder,
                                                       Credentials credentials) {
  const Broker broker = credentials.broker();
  // A failed load does not stop the save: a complete new set replaces an unreadable file, while
  // blanks stay empty and have to face the validation below.
  if (auto saved = load_broker_profile(folder, broker); saved && *saved) {
    credentials.fill_blanks_from((*saved)->credentials);
  }
  auto revision = foundation::crypto::Uuid::random_v4();
  if (!revision) return std::unexpected(std::string("Unable to prepare broker credentials."));
  if (auto valid = validate_credentials(credentials); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  std::string json;
  // The wrapper with its 36-character UUID takes 66 characters, two over the 64 added;
  // `json_size_bound` has at least 12 to spare. The string therefore never reallocates, which
  // would leave plaintext in a freed block.
  json.reserve(credentials.json_size_bound() + 64);
  json += "{\"revision\":\"";
  json += revision->to_string();
  json += "\",\"credentials\":";
  credentials.append_json(json);
  json.push_back('}');
  auto sealed =
      protect_profile_bytes(bytes_of(json), ProtectDirection::kProtect, folder.parent_path());
  // Wiped before the result is checked, so a failed seal leaves no plaintext here either.
  foundation::crypto::wipe(json);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto written = persist_profile_file(broker_profile_path(folder, broker), *sealed);
  if (!written) return std::unexpected(std::move(written.error()));
  return broker;
}

std::expected<std::optional<Broker>, std::string> read_active_broker(
    const std::filesystem::path& folder) {
  auto bytes = read_profile_bytes(folder / kActiveBrokerFileName);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<Broker>();
  // The match is exact: kotak followed by a line break counts as unreadable.
  auto broker = broker_from_key(**bytes);
  if (!broker) {
    return std::unexpected(
        std::string("The broker selection is unreadable. Select a broker to continue."));
  }
  return std::optional<Broker>(*broker);
}

std::expected<void, std::string> write_active_broker(const std::filesystem::path& folder,
                                                     Broker broker) {
  // The profile is opened purely as a test, so a broker whose credentials cannot be read or no
  // longer validate does not become the selection.
  auto profile = load_broker_profile(folder, broker);
  if (!profile) return std::unexpected(std::move(profile.error()));
  if (!*profile) return std::unexpected(std::string("Save credentials for this broker first."));
  // Destroys the decrypted credentials, zeroing them, before the file work starts.
  profile->reset();
  return persist_profile_file(folder / kActiveBrokerFileName, bytes_of(broker_key(broker)));
}

}  // namespace app
