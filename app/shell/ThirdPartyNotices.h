#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <expected>
#include <functional>

namespace quillmere {

// What the licence notices use of the RAW library's distribution files. The
// linked library gives the real ones; a test can point the same calls at
// files of its own.
struct DecoderDistribution {
    QString version;
    QString sourceSHA256;
    QUrl sourceDownloadURL;
    QStringList documentNames;
    // A document's UTF-8 text, or the description of why it cannot be read.
    std::function<std::expected<QString, QString>(const QString &name)> document;
    // The source archive's bytes once they match the pinned digest, or the
    // description of why they do not. Reads and hashes: run it off the main
    // thread.
    std::function<std::expected<QByteArray, QString>()> verifiedSourceArchive;

    static DecoderDistribution linked();
};

// The licence documents of the open-source components the application uses.
struct ThirdPartyNotices {
    ThirdPartyNotices() = delete;

    struct Document {
        QString id;
        QString title;
        QString text; // the licence, or the sentence that says why it is missing
        friend bool operator==(const Document &, const Document &) = default;
    };

    // The record-mapping layer and the package the updater is built on, whose
    // licences ship as "<package>-LICENSE.txt" in the notices folder.
    static constexpr char recordMappingID[] = "sqlitecpp";
    static constexpr char recordMappingPackage[] = "SQLiteCpp";
    static constexpr char updaterID[] = "qt";
    static constexpr char updaterPackage[] = "Qt";
    static constexpr qint64 licenceByteLimit = 4 * 1024 * 1024;

    // The other libraries the program links, after the decoder's documents:
    // each licence ships as "<package>-LICENSE.txt" beside the two above.
    struct LinkedLibrary {
        const char *id;
        const char *package;
        const char *name;
        const char *licence;
    };
    static constexpr LinkedLibrary linkedLibraries[] = {
        {"exiv2", "Exiv2", "Exiv2", "GPL-2.0-or-later"},
        {"libjpeg-turbo", "libjpeg-turbo", "libjpeg-turbo", "IJG, BSD-3-Clause and Zlib"},
        {"libxml2", "libxml2", "libxml2", "MIT"},
        {"sqlite", "SQLite", "SQLite", "public domain"},
        {"openssl", "OpenSSL", "OpenSSL", "Apache-2.0"},
        {"zlib", "zlib", "zlib", "Zlib"},
        {"nlohmann-json", "nlohmann-json", "nlohmann-json", "MIT"},
        {"lcms2", "LittleCMS", "Little CMS", "MIT"},
        {"libglvnd", "libglvnd", "libglvnd", "MIT"},
        {"libxcb", "libxcb", "libxcb", "MIT"},
    };

    // The resources folder's "notices" subfolder.
    static QString noticesFolder(const QString &resourceFolder);
    static QString updaterPackageVersion();

    // The documents in display order: SQLiteCpp, Qt, the decoder's, then the
    // linked libraries'. Never fails: a missing or unreadable source becomes
    // the document's text.
    static QList<Document> load(const QString &resourceFolder, const DecoderDistribution &decoder);
    // From the application's resources and the linked RAW library.
    static QList<Document> load();
};

} // namespace quillmere
