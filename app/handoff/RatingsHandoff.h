#pragma once

#include "files/CancelToken.h"
#include "handoff/RatingsTransfer.h"
#include "platform/PosixError.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmere {

// The local channel through which a shoot's ratings reach the Lightroom
// plug-in: one folder per shoot below Application Support holding the
// current transfer.json, the send lock and the receipts folder the plug-in
// fills. Nothing is kept between calls; the folder is the only state.
namespace RatingsHandoff {

inline constexpr char transferFileName[] = "transfer.json";
inline constexpr char lockFileName[] = ".send.lock";
inline constexpr char receiptsFolderName[] = "receipts";
inline constexpr qsizetype receiptByteLimit = 8 * 1024;
inline constexpr std::size_t receiptNameLimit = 1'000;
inline constexpr char receiptFormatIdentifier[] = "com.quillmere.ratings.receipt";
inline constexpr char unreadableReceiptsWarning[] =
    "Some Lightroom receipts could not be read. Check Lightroom for the actual result.";

// What the channel holds, as verified: the document, the SHA-256 of the
// exact bytes of transfer.json, and the channel folder.
struct Snapshot {
    RatingsTransfer::Document document;
    std::string digest;
    std::filesystem::path directory;
};

// One report of the plug-in, as read from a receipt file.
struct Receipt {
    std::string format;
    std::int64_t version = 0;
    std::string channelID;
    std::string exportID;
    std::string transferDigest;
    std::int64_t sequence = 0;
    std::string catalogueID;
    std::string catalogueName;
    double completedAt = 0; // seconds since 2001-01-01 00:00:00 UTC
    std::string operation;
    std::int64_t applied = 0;
    std::int64_t skipped = 0;
    std::int64_t alreadyMatching = 0;
    std::int64_t total = 0;

    friend bool operator==(const Receipt &, const Receipt &) = default;
};

// A status read: the current transfer, the latest valid receipt of each
// Lightroom catalogue for it (ascending catalogue name), and the warning
// when any receipt could not be used.
struct Status {
    std::optional<Snapshot> snapshot;
    std::vector<Receipt> receipts;
    std::optional<QString> warning;
};

// Everything a send or a status read can fail with.
using Error = std::variant<RatingsTransfer::Failure, OperationCancelled, PosixError, RatingsTransfer::DecodingError>;

// The user's Application Support folder, below which the channels live:
// the generic data folder (~/.local/share).
std::filesystem::path applicationSupportFolder();

// The folder names below the base folder, in order.
QStringList channelComponents(const std::string &channelID);
// base/Quillmere/Lightroom Handoff/v1/<channel>.
std::filesystem::path channelDirectory(const std::filesystem::path &base, const std::string &channelID);
// base/Quillmere/Lightroom Handoff/v1.
std::filesystem::path handoffFolder(const std::filesystem::path &base);

// Lower-case hex SHA-256 of projectID, a line feed, rootPath.
std::string channelID(const std::string &projectID, const std::string &rootPath);

// Renames a temporary name to the final one inside the folder; 0 or -1 with
// errno, as the system does.
using RenameOperation = std::function<int(int folder, const char *from, const char *to)>;
RenameOperation plainRename();

// Replaces transfer.json of the channel open at dir with bytes (the encoding
// of document), under the channel's send lock, only over an older document
// of the same shoot and format; atomically, durably, and read back.
[[nodiscard]] std::expected<Snapshot, Error> send(int dir, const RatingsTransfer::Document &document,
                                                  const CancelToken &cancel, const std::filesystem::path &base,
                                                  const QStringList &components, const QByteArray &bytes,
                                                  const RenameOperation &rename,
                                                  const std::filesystem::path &directory);

// Opens (creating with mode 0700) the shoot's channel below base and sends.
[[nodiscard]] std::expected<Snapshot, Error> sendToChannel(const std::filesystem::path &base,
                                                           const RatingsTransfer::Document &document,
                                                           const QByteArray &bytes, const CancelToken &cancel,
                                                           const RenameOperation &rename = plainRename());

// The whole regular file name in dir, 1 to limit bytes, never through a link
// and refused when it changes while read; nothing when there is no such name.
[[nodiscard]] std::expected<std::optional<QByteArray>, PosixError> readFile(const char *name, int dir, qsizetype limit);

// The shoot's channel as it is now; creates nothing. A channel that was
// never made is an empty status, not an error.
[[nodiscard]] std::expected<Status, Error> status(const std::string &projectID, const std::string &rootPath,
                                                  const std::filesystem::path &base);

[[nodiscard]] std::expected<Status, Error>
readStatus(int dir, const std::string &projectID, const std::string &rootPath, const std::filesystem::path &directory,
           const std::filesystem::path &base, const QStringList &components, const std::string &channel);

// Reads every receipt of the receipts folder open at dir into kept (by
// catalogue, highest sequence), setting unreadable for any problem met.
[[nodiscard]] std::expected<void, PosixError> readReceipts(int dir, const std::string &channel,
                                                           const Snapshot &snapshot,
                                                           std::map<std::string, Receipt> &kept, bool &unreadable);

// The names in the folder open at dir, in its own order, without those
// beginning with "."; EFBIG beyond 1,000.
[[nodiscard]] std::expected<std::vector<std::string>, PosixError> listReceiptFiles(int dir);

// Decodes a receipt: every key present with its JSON type.
[[nodiscard]] std::expected<Receipt, RatingsTransfer::DecodingError> decodeReceipt(const QByteArray &bytes);

// The checks of a decoded receipt that do not depend on the transfer.
bool isValidReceipt(const Receipt &receipt, const std::string &channel);

// Whether a scalar of the text is a control or format character (Cc, Cf).
bool hasControlCharacters(const QString &text);

} // namespace RatingsHandoff

} // namespace quillmere
