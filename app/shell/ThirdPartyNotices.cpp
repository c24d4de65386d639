/*
 * Gathers the licence notices into one ordered list of id, title and text. Texts come from two
 * places: files in the notices folder under the resource folder, and the RAW decoder's resources,
 * reached through the callbacks of a DecoderDistribution. The no-argument load supplies the real
 * folder and the linked decoder, then hands over to the other overload, which does the assembly. A
 * text that can't be read doesn't drop its entry or stop the load; a message takes its place.
 */
#include "shell/ThirdPartyNotices.h"

#include "platform/Resources.h"

#include "quillmere/rawkit/RAWDistributionResources.h"

#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QStringDecoder>

namespace quillmere {

namespace {

using rawkit::RAWDistributionResources;

// Kept apart because the advice differs: a missing file leads to a request to reinstall, an
// unreadable one can be shown with its reason.
enum class ReadFailure { missing, unreadable };

// The text counts only when failure is empty. The description is filled in only for unreadable
// files.
struct LicenceRead {
    QString text;
    std::optional<ReadFailure> failure;
    QString description;
};

// Reads one licence whole or not at all: a failure at any stage returns an empty text, never a
// partial one. An empty file is a success with empty text.
LicenceRead readLicence(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows links, so it is false for a link whose target is gone. The link test keeps
    // that case from being reported as missing; it falls through to the regular-file check below.
    if (!info.exists() && !info.isSymLink())
        return {{}, ReadFailure::missing, {}};
    QFile file(path);
    // The type is tested before opening, so a folder or device is never opened. Only a failed open
    // leaves a useful errorString, hence the separate wording.
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        const QString why = info.isFile() ? file.errorString() : QObject::tr("not a regular file");
        return {{}, ReadFailure::unreadable, why};
    }
    // Asking for one byte past the limit reveals an oversized file without reading all of it: with
    // a limit of 1000, a 1000-byte file passes, while a 5000-byte file yields 1001 bytes and is
    // refused.
    const QByteArray bytes = file.read(ThirdPartyNotices::licenceByteLimit + 1);
    if (file.error() != QFileDevice::NoError)
        return {{}, ReadFailure::unreadable, file.errorString()};
    if (bytes.size() > ThirdPartyNotices::licenceByteLimit)
        return {{}, ReadFailure::unreadable, QObject::tr("the file is larger than a licence")};
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    // The decoder substitutes characters for bad bytes rather than stopping, so the error flag has
    // to be checked after decoding.
    if (decoder.hasError())
        return {{}, ReadFailure::unreadable, QObject::tr("the file is not valid UTF-8 text")};
    return {text, std::nullopt, {}};
}

// For the folder "/res" and the package "abc" this gives "/res/notices/abc-LICENSE.txt".
QString licencePath(const QString &resourceFolder, const char *package)
{
    return ThirdPartyNotices::noticesFolder(resourceFolder) + QLatin1Char('/') + QString::fromLatin1(package)
        + QStringLiteral("-LICENSE.txt");
}

} // namespace

// Version, hash, address and names are copied now; document texts and the source archive are
// fetched only when their callbacks run. The callbacks capture nothing, so they can outlive this
// object, and they turn library errors into plain message strings.
DecoderDistribution DecoderDistribution::linked()
{
    DecoderDistribution d;
    d.version = QString::fromStdString(RAWDistributionResources::version());
    d.sourceSHA256 = QString::fromStdString(RAWDistributionResources::sourceSHA256());
    d.sourceDownloadURL = QUrl(QString::fromStdString(RAWDistributionResources::sourceDownloadURL()));
    for (const std::string &name : RAWDistributionResources::documentNames())
        d.documentNames.append(QString::fromStdString(name));
    d.document = [](const QString &name) -> std::expected<QString, QString> {
        auto text = RAWDistributionResources::document(name.toStdString());
        if (!text)
            return std::unexpected(QString::fromStdString(text.error().message()));
        return QString::fromStdString(*text);
    };
    d.verifiedSourceArchive = []() -> std::expected<QByteArray, QString> {
        auto bytes = RAWDistributionResources::verifiedSourceArchive();
        if (!bytes)
            return std::unexpected(QString::fromStdString(bytes.error().message()));
        // This constructor makes a deep copy, which is needed because the buffer goes away when
        // the callback returns.
        return QByteArray(reinterpret_cast<const char *>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    };
    return d;
}

QString ThirdPartyNotices::noticesFolder(const QString &resourceFolder)
{
    return resourceFolder + QStringLiteral("/notices");
}

QString ThirdPartyNotices::updaterPackageVersion()
{
    // qVersion() reports the Qt library loaded at run time, which can differ from the one compiled
    // against.
    return QString::fromLatin1(qVersion());
}

// The order is fixed: record mapping, updater, decoder documents, then linked libraries in table
// order.
QList<ThirdPartyNotices::Document> ThirdPartyNotices::load(const QString &resourceFolder,
                                                           const DecoderDistribution &decoder)
{
    QList<Document> documents;

    const QString mapping = QString::fromLatin1(recordMappingPackage);
    const LicenceRead mappingLicence = readLicence(licencePath(resourceFolder, recordMappingPackage));
    QString mappingText = mappingLicence.text;
    if (mappingLicence.failure == ReadFailure::missing)
        mappingText = mapping + QObject::tr(" licence missing from this installation. Please reinstall Quillmere.");
    else if (mappingLicence.failure == ReadFailure::unreadable)
        mappingText = mapping + QObject::tr(" licence unavailable: ") + mappingLicence.description;
    documents.append({QString::fromLatin1(recordMappingID), mapping + QStringLiteral(" \u00B7 MIT"), mappingText});

    const QString updater = QString::fromLatin1(updaterPackage);
    const LicenceRead updaterLicence = readLicence(licencePath(resourceFolder, updaterPackage));
    const QString updaterText = updaterLicence.failure
        ? updater + QObject::tr(" licence missing from this installation. Please reinstall Quillmere.")
        : updaterLicence.text;
    documents.append({QString::fromLatin1(updaterID),
                      updater + QLatin1Char(' ') + updaterPackageVersion() + QObject::tr(" \u00B7 licences"),
                      updaterText});

    for (const QString &name : decoder.documentNames) {
        QString text;
        // Calling an empty std::function would throw, so a distribution with names but no reader
        // still lists each name with a message. With no names, the decoder adds no entries.
        if (!decoder.document) {
            text = QObject::tr("Notice unavailable: ")
                + QObject::tr("The bundled LibRaw distribution resources are missing. Please reinstall Quillmere.");
        } else if (auto read = decoder.document(name); read) {
            text = *read;
        } else {
            text = QObject::tr("Notice unavailable: ") + read.error();
        }
        // The document name serves as both the id and the end of the title.
        documents.append({name, QStringLiteral("LibRaw \u00B7 ") + name, text});
    }

    for (const LinkedLibrary &library : linkedLibraries) {
        const QString name = QString::fromUtf8(library.name);
        const LicenceRead licence = readLicence(licencePath(resourceFolder, library.package));
        QString text = licence.text;
        if (licence.failure == ReadFailure::missing)
            text = name + QObject::tr(" licence missing from this installation. Please reinstall Quillmere.");
        else if (licence.failure == ReadFailure::unreadable)
            text = name + QObject::tr(" licence unavailable: ") + licence.description;
        documents.append({QString::fromLatin1(library.id),
                          name + QStringLiteral(" \u00B7 ") + QString::fromUtf8(library.licence), text});
    }
    return documents;
}

QList<ThirdPartyNotices::Document> ThirdPartyNotices::load()
{
    return load(resourceDirectory(), DecoderDistribution::linked());
}

} // namespace quillmere
