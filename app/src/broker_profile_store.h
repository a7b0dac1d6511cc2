// app broker profile store: one encrypted credential profile per broker and the plain file
// naming the selected (active) broker, in `broker-profiles` inside the local application-data
// folder:
//   <broker>.dpapi   the protected bytes of one SavedProfile in compact JSON:
//                    {"revision": <random v4 UUID>, "credentials": <Credentials>}
//   active-broker    the broker key in ASCII, nothing else
//
// Protection is the user's data-protection key (platform/protect: `user-data.key` in the local
// application-data folder, the parent of the profile folder), with the fixed associated data
// kProfileAssociatedData. No key is built into the program. Files are read up to 65,536 bytes.
// Every write goes to a new `.tmp<6 random>` file in the same folder, is synced and renamed over
// the target; a failed write leaves the previous file as it was. Decrypted buffers and the
// plaintext built for encryption are wiped before they are freed, on every path.
//
// There is no cache: every call reads the disk. Errors are complete sentences for the user.
//
// Thread safety: the functions block on file work and take no lock; writers must not interleave
// (the broker commands hold RuntimeState's profile lock). A reader sees the old or the new file,
// never a partial one.
#pragma once

#include "app/src/broker_credentials.h"
#include "foundation/src/crypto/crypto.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app {

inline constexpr std::string_view kProfileAssociatedData = "mxq3-harbor-lantern-quilt-sprocket";
inline constexpr std::size_t kMaxProfileFileBytes = 65536;
inline constexpr std::string_view kProfilesFolderName = "broker-profiles";
inline constexpr std::string_view kActiveBrokerFileName = "active-broker";

struct SavedProfile {
  std::string revision;  // hyphenated lower-case UUID
  Credentials credentials;
};

// `local_data_dir` / broker-profiles; "Unable to locate local app data." when the folder is not
// known (empty).
[[nodiscard]] std::expected<std::filesystem::path, std::string> broker_profiles_dir(
    const std::filesystem::path& local_data_dir);

// The file's bytes, nothing when it does not exist. Errors: "Unable to read broker profiles.",
// "The saved broker profile is too large." (more than 65,536 bytes).
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_profile_bytes(
    const std::filesystem::path& file);

enum class ProtectDirection { kProtect, kUnprotect };

// Seals or opens `data` with the key of the local application-data folder `local_data_dir`.
// Errors: "Broker profile is too large." (4 GiB or more), "Windows could not access the
// protected profile. Re-enter your credentials." (any failure of the key or the cipher).
[[nodiscard]] std::expected<foundation::crypto::SecureBytes, std::string> protect_profile_bytes(
    std::span<const std::byte> data, ProtectDirection direction,
    const std::filesystem::path& local_data_dir);

// Atomic replace (see the top). Error: "Unable to save broker profiles to local app data."
[[nodiscard]] std::expected<void, std::string> persist_profile_file(
    const std::filesystem::path& target, std::span<const std::byte> bytes);

// The broker's profile, nothing when its file does not exist. Errors: those of reading and
// unprotecting; "Saved credentials are unreadable. Re-enter them to continue."; "Saved
// credentials do not match this broker."; the validation text.
[[nodiscard]] std::expected<std::optional<SavedProfile>, std::string> load_broker_profile(
    const std::filesystem::path& folder, Broker broker);

// Saves `credentials`: empty fields take the values of a readable saved profile, a new revision
// is drawn, the result is validated, sealed and written. Yields the broker written. Errors: the
// validation text; "Unable to prepare broker credentials."; those of protecting and persisting.
[[nodiscard]] std::expected<Broker, std::string> save_broker_profile(
    const std::filesystem::path& folder, Credentials credentials);

// The selected broker, nothing when there is no selection file. Errors: those of reading; "The
// broker selection is unreadable. Select a broker to continue."
[[nodiscard]] std::expected<std::optional<Broker>, std::string> read_active_broker(
    const std::filesystem::path& folder);

// Selects `broker`; its profile must load and validate first ("Save credentials for this broker
// first." when it has none).
[[nodiscard]] std::expected<void, std::string> write_active_broker(
    const std::filesystem::path& folder, Broker broker);

// The file of the broker's profile.
[[nodiscard]] std::filesystem::path broker_profile_path(const std::filesystem::path& folder,
                                                        Broker broker);

}  // namespace app
