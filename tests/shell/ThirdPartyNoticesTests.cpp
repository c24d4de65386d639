/*
 * Checks the licence documents, the notices window and the export of the decoder's source archive
 * against both the real installation and folders staged by the tests. ThirdPartyNotices::load
 * turns licence files and a DecoderDistribution into an ordered document list, which the tests
 * address by fixed index: 0 and 1 for SQLiteCpp and Qt, 2 to 5 for the decoder, 6 onwards for the
 * linked libraries. Export tests hand a distribution to a view and drive it through the fixture's
 * runExport, which records what the save panel was asked. The expected order is verification,
 * panel, write.
 */
#include "shell/ThirdPartyNoticesView.h"

#include "platform/Resources.h"

#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"

#include "RAWDistributionInternal.h"
#include "quillmere/rawkit/RAWDistributionResources.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <sys/stat.h>

using namespace quillmere;
using quillmere::testing::readFile;
using quillmere::testing::TempDir;
using quillmere::testing::writeFile;
namespace fs = std::filesystem;
namespace detail = quillmere::rawkit::detail;

namespace {

// SQLiteCpp, Qt, the decoder's four and the linked libraries'.
constexpr int documentCount = 6 + int(std::size(ThirdPartyNotices::linkedLibraries));

// Compared character for character, so a change of wording in the library must be repeated here.
// For documents the text has to come out of documentIn; for an absent archive decoderAt returns
// this same string itself.
const QString missingResources =
    QStringLiteral("The bundled LibRaw distribution resources are missing. Please reinstall Quillmere.");
// Expected for every archive that fails verification, whether it is altered, empty, unrelated or a
// folder. The apostrophe is the typographic one, U+2019, and a plain one would not compare equal.
const QString tampered =
    QStringLiteral("The LibRaw source archive does not match this build\u2019s pinned checksum. Export was stopped.");

QString q(const fs::path &path)
{
    return QString::fromStdString(path.string());
}

// The decoder's distribution as the linked library has it, with its notices
// folder and archive moved to files of the test's own; both go through the
// library's own reading and verification.
DecoderDistribution decoderAt(std::optional<fs::path> notices, std::optional<fs::path> archive,
                              std::string pinned = quillmere::rawkit::RAWDistributionResources::sourceSHA256())
{
    // Starting from the linked distribution keeps whatever is not replaced below as the library
    // has it. Only the two readers are swapped.
    DecoderDistribution d = DecoderDistribution::linked();
    // The lambdas capture their paths by value because the distribution outlives this call;
    // references to the parameters would dangle by the time a view or load() used them.
    d.document = [notices](const QString &name) -> std::expected<QString, QString> {
        // An absent folder is passed on as nullopt rather than handled here, so the error text the
        // tests compare is the library's own.
        auto text = detail::documentIn(notices, name.toStdString());
        if (!text)
            return std::unexpected(QString::fromStdString(text.error().message()));
        return QString::fromStdString(*text);
    };
    d.verifiedSourceArchive = [archive, pinned]() -> std::expected<QByteArray, QString> {
        // The archive reader takes a path and not an optional, so absence has to be answered
        // before the dereference below.
        if (!archive)
            return std::unexpected(missingResources);
        // The digest is a parameter so that a test can pin one that no staged file matches. By
        // default it is the digest the library was built with.
        auto bytes = detail::readVerifiedArchive(*archive, pinned);
        if (!bytes)
            return std::unexpected(QString::fromStdString(bytes.error().message()));
        // The size is given explicitly because compressed data can contain zero bytes, and this
        // constructor copies, which matters since the vector behind it ends with the call.
        return QByteArray(reinterpret_cast<const char *>(bytes->data()), qsizetype(bytes->size()));
    };
    return d;
}

// The name is built from the library's version, so it follows an upgrade of LibRaw. Callers that
// read the file first skip when the build has no source digest.
fs::path bundledArchive()
{
    return fs::path(QUILLMERE_RAWKIT_RESOURCE_DIR)
        / ("LibRaw-" + quillmere::rawkit::RAWDistributionResources::version() + ".tar.gz");
}

// Gathers what the save panel saw during a test. The lists are never cleared between exports, so a
// test that runs several can check at the end that none of them opened a panel.
class ThirdPartyNoticesTest : public ::testing::Test {
protected:
    // Qt allows no widget to be constructed before the application object exists, so this has to
    // come before any test body creates a view.
    void SetUp() override { quillmere::testing::widgetApplication(); }

    // Runs an export to its end with a save panel that answers `answer`.
    void runExport(ThirdPartyNoticesView &view, std::optional<QString> answer)
    {
        // Replaces the modal dialog with a recorder that answers at once; nullopt stands for a
        // cancelled panel. The title and proposed name are noted before answering, so even a
        // cancelled panel leaves a trace.
        view.setSavePanel([this, answer](const QString &title, const QString &name) {
            panelTitles.append(title);
            proposedNames.append(name);
            // The button says what is happening while the panel is open.
            labelsDuringPanel.append(buttonState(currentView));
            return answer;
        });
        // Must be set before the export starts, because the panel callback reads it to look at the
        // button. It does not own the view and is only good while that export runs.
        currentView = &view;
        view.exportSource();
        // The export has to be still under way when exportSource returns: the checks here see the
        // busy state before any event is processed.
        EXPECT_TRUE(view.exporting());
        EXPECT_EQ(buttonState(&view), QStringLiteral("Checking source\u2026|disabled"));
        // Waiting this way keeps the event loop turning, which a plain sleep would not do, so the
        // export can finish and the panel callback can run. A failure here leaves only this
        // helper; the calling test goes on to its own checks.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view.exporting(); }, 20000));
    }

    // Joins label and state in one string so that a single comparison covers both, as in "Export
    // matching source…|enabled".
    static QString buttonState(ThirdPartyNoticesView *view)
    {
        return view->exportButton()->text()
            + (view->exportButton()->isEnabled() ? QStringLiteral("|enabled") : QStringLiteral("|disabled"));
    }

    TempDir dir;
    QStringList panelTitles;
    QStringList proposedNames;
    QStringList labelsDuringPanel;
    // Reassigned by each runExport, since one test makes a new view per archive.
    ThirdPartyNoticesView *currentView = nullptr;
};

TEST_F(ThirdPartyNoticesTest, TheInstalledResourcesGiveEveryDocumentInOrder)
{
    const auto documents = ThirdPartyNotices::load();
    // Fatal, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(documents.size(), documentCount);
    const QStringList ids{"sqlitecpp", "qt", "README.txt", "COPYRIGHT", "LICENSE.CDDL", "COMPONENT-NOTICES.txt"};
    const QStringList titles{QStringLiteral("SQLiteCpp \u00B7 MIT"),
                             QStringLiteral("Qt ") + QString::fromLatin1(qVersion())
                                 + QStringLiteral(" \u00B7 licences"),
                             QStringLiteral("LibRaw \u00B7 README.txt"),
                             QStringLiteral("LibRaw \u00B7 COPYRIGHT"),
                             QStringLiteral("LibRaw \u00B7 LICENSE.CDDL"),
                             QStringLiteral("LibRaw \u00B7 COMPONENT-NOTICES.txt")};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(ids[i].toStdString());
        EXPECT_EQ(documents[i].id, ids[i]);
        EXPECT_EQ(documents[i].title, titles[i]);
        // Length alone would not tell a licence from an error: the decoder's missing notice is 20
        // characters of prefix and 82 of message, 102 in all, and would pass. The two checks on
        // wording below catch it, and the shorter "missing from this installation" text as well.
        EXPECT_GT(documents[i].text.size(), 100);
        EXPECT_FALSE(documents[i].text.contains(QStringLiteral("unavailable")));
        EXPECT_FALSE(documents[i].text.contains(QStringLiteral("missing from this installation")));
    }
    EXPECT_TRUE(documents[0].text.contains(QStringLiteral("SQLiteCpp")));
    EXPECT_TRUE(documents[1].text.contains(QStringLiteral("GNU LESSER GENERAL PUBLIC LICENSE")));
    EXPECT_TRUE(documents[4].text.contains(QStringLiteral("COMMON DEVELOPMENT AND DISTRIBUTION LICENSE")));

    // Each linked library's licence is its package's copyright file, with the
    // common licence it names where the file only names it.
    const struct {
        const char *id;
        const char *title;
        QStringList contains;
    } linked[] = {
        {"exiv2", "Exiv2 \u00B7 GPL-2.0-or-later", {"Upstream-Name: exiv2", "GNU GENERAL PUBLIC LICENSE", "Version 2"}},
        {"libjpeg-turbo", "libjpeg-turbo \u00B7 IJG, BSD-3-Clause and Zlib", {"libjpeg-turbo"}},
        {"libxml2", "libxml2 \u00B7 MIT", {"libxml2"}},
        {"sqlite", "SQLite \u00B7 public domain", {"SQLite", "public-domain"}},
        {"openssl", "OpenSSL \u00B7 Apache-2.0", {"OpenSSL", "Apache License", "Version 2.0, January 2004"}},
        {"zlib", "zlib \u00B7 Zlib", {"zlib", "Jean-loup Gailly"}},
        {"nlohmann-json", "nlohmann-json \u00B7 MIT", {"nlohmann"}},
        {"lcms2", "Little CMS \u00B7 MIT", {"Little CMS"}},
        {"libglvnd", "libglvnd \u00B7 MIT", {"libglvnd"}},
        {"libxcb", "libxcb \u00B7 MIT", {"Bart Massey, Jamey Sharp, and Josh Triplett"}},
    };
    // Ties this table to the library's list. Without it, a library added there would go unchecked
    // here, and one removed would send the loop past the last document.
    ASSERT_EQ(std::size(linked), std::size(ThirdPartyNotices::linkedLibraries));
    for (std::size_t i = 0; i < std::size(linked); ++i) {
        // The first six documents are fixed, so linked[0], exiv2, is documents[6] and linked[9],
        // libxcb, is documents[15]. The table has to keep the library's order.
        const auto &document = documents[6 + qsizetype(i)];
        SCOPED_TRACE(linked[i].id);
        EXPECT_EQ(document.id, QString::fromLatin1(linked[i].id));
        // Titles hold a middle dot outside ASCII and so are decoded as UTF-8, while the ids above
        // are plain ASCII.
        EXPECT_EQ(document.title, QString::fromUtf8(linked[i].title));
        EXPECT_FALSE(document.text.contains(QStringLiteral("missing from this installation")));
        for (const QString &part : linked[i].contains)
            EXPECT_TRUE(document.text.contains(part, Qt::CaseInsensitive)) << part.toStdString();
    }
}

// Runs a program of the system and gives its standard output.
QString run(const QString &program, const QStringList &arguments)
{
    // Failures are recorded but do not stop the caller, which then gets whatever output there was.
    // The assertions on well-known libraries further down keep an empty result from passing
    // unnoticed.
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(60000)) << program.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << " " << arguments.join(' ').toStdString();
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// Compares the notices with what the built files really link, so a new dependency fails here until
// it is given a document. It needs ldd and readelf on the path and a finished build.
TEST_F(ThirdPartyNoticesTest, EveryThirdPartyLibraryTheBuiltProgramLinksHasItsNotice)
{
    const QString build = QStringLiteral(QUILLMERE_BUILD_DIR);
    QStringList binaries{build + QStringLiteral("/bin/Quillmere"), build + QStringLiteral("/bin/QuillmereRAWWorker"),
                         build + QStringLiteral("/lib/libQuillmereRAWKit.so.0")};
    // A sanitised build links the application's own code as shared
    // libraries, which then name the third-party ones in the program's place.
    for (const char *own : {"/lib/libquillmere_core.so", "/lib/libquillmere_ui.so"})
        if (QFile::exists(build + QLatin1String(own)))
            binaries.append(build + QLatin1String(own));
    // The libraries the loader finds for the program and its worker, and
    // those any of our binaries names itself; the rest come with the ones named.
    QSet<QString> loaded;
    // A line such as "libz.so.1 => /lib/libz.so.1 (0x7f00)" gives libz.so.1 as its first capture.
    // The resolved path is optional in the pattern, since some entries, such as the vdso, have
    // none.
    static const QRegularExpression loadedLine(QStringLiteral("^\\s*(\\S+\\.so[.0-9]*)\\s*(=>\\s*(\\S+))?"));
    // Only the first two entries are executables, so the order in which binaries is filled
    // matters. ldd lists their whole dependency tree, indirect libraries included.
    for (const QString &binary : binaries.first(2)) {
        for (const QString &line : run(QStringLiteral("ldd"), {binary}).split(QLatin1Char('\n'))) {
            const auto match = loadedLine.match(line);
            if (match.hasMatch())
                loaded.insert(match.captured(1));
        }
    }
    QSet<QString> named;
    // Takes the name between the brackets of a line such as "(NEEDED) Shared library:
    // [libz.so.1]". The words in between are not matched, so a translated readelf does not disturb
    // it.
    static const QRegularExpression neededLine(QStringLiteral("\\(NEEDED\\).*\\[(\\S+)\\]"));
    for (const QString &binary : binaries) {
        for (const QString &line : run(QStringLiteral("readelf"), {QStringLiteral("-d"), binary}).split('\n')) {
            const auto match = neededLine.match(line);
            if (match.hasMatch())
                named.insert(match.captured(1));
        }
    }
    // Guards the parsing: with an empty set the loop below would have nothing to check and the
    // test would pass. The names carry their ABI numbers, so a new major version of either library
    // has to be entered here.
    ASSERT_TRUE(loaded.contains(QStringLiteral("libQt6Core.so.6")));
    ASSERT_TRUE(named.contains(QStringLiteral("libexiv2.so.27")));

    // Library name prefix to the document that holds its licence; an empty
    // document is ours, or the C and C++ runtime of the compiler and system.
    const struct {
        const char *prefix;
        const char *document;
    } components[] = {
        {"libQt6", "qt"},
        {"libexiv2.", "exiv2"},
        {"libjpeg.", "libjpeg-turbo"},
        {"libturbojpeg.", "libjpeg-turbo"},
        {"libxml2.", "libxml2"},
        {"libsqlite3.", "sqlite"},
        {"libcrypto.", "openssl"},
        {"libssl.", "openssl"},
        {"libz.", "zlib"},
        {"libraw_r.", "LICENSE.CDDL"},
        {"libraw.", "LICENSE.CDDL"},
        {"liblcms2.", "lcms2"},
        {"libGLX.", "libglvnd"},
        {"libOpenGL.", "libglvnd"},
        {"libEGL.", "libglvnd"},
        {"libGLdispatch.", "libglvnd"},
        {"libxcb.", "libxcb"},
        {"libQuillmereRAWKit.", ""},
        {"libquillmere_", ""},
        {"libc.", ""},
        {"libm.", ""},
        {"libstdc++.", ""},
        {"libgcc_s.", ""},
        {"libgomp.", ""},
        {"libasan.", ""},
        {"libubsan.", ""},
        {"libpthread.", ""},
        {"libdl.", ""},
        {"linux-vdso.", ""},
        {"ld-linux-", ""},
    };
    QHash<QString, ThirdPartyNotices::Document> byID;
    for (const auto &document : ThirdPartyNotices::load())
        byID.insert(document.id, document);
    // Walks only the libraries named directly. Those that are loaded merely because another
    // library needs them are left out of the check.
    for (const QString &library : named) {
        SCOPED_TRACE(library.toStdString());
        EXPECT_TRUE(loaded.contains(library)) << "named by our binaries yet not loaded";
        const auto *found = std::find_if(std::begin(components), std::end(components), [&](const auto &c) {
            return library.startsWith(QString::fromLatin1(c.prefix));
        });
        // Must be fatal, because found would then be the end of the table and the next line
        // dereferences it.
        ASSERT_NE(found, std::end(components)) << "a linked library the notices do not know";
        // An empty document name means that no notice is expected, so the lookup by id is skipped.
        if (!*found->document)
            continue;
        const QString id = QString::fromLatin1(found->document);
        ASSERT_TRUE(byID.contains(id)) << id.toStdString();
        EXPECT_GT(byID[id].text.size(), 100) << id.toStdString();
        EXPECT_FALSE(byID[id].text.contains(QStringLiteral("missing from this installation")));
        EXPECT_FALSE(byID[id].text.contains(QStringLiteral("unavailable")));
    }
}

TEST_F(ThirdPartyNoticesTest, MissingResourcesGiveTheMissingTexts)
{
    // The directory is empty and the decoder has neither folder nor archive, yet the list must
    // keep its full length and order: each failure becomes the text of its own document.
    const auto documents = ThirdPartyNotices::load(q(dir.path()), decoderAt(std::nullopt, std::nullopt));
    ASSERT_EQ(documents.size(), documentCount);
    EXPECT_EQ(documents[0].text,
              QStringLiteral("SQLiteCpp licence missing from this installation. Please reinstall Quillmere."));
    EXPECT_EQ(documents[1].text,
              QStringLiteral("Qt licence missing from this installation. Please reinstall Quillmere."));
    // Indices 2 to 5 are the decoder's documents, which fail through decoderAt and so carry
    // another prefix than the licence files.
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(documents[i].text, QStringLiteral("Notice unavailable: ") + missingResources) << i;
    EXPECT_EQ(documents[6].text,
              QStringLiteral("Exiv2 licence missing from this installation. Please reinstall Quillmere."));
    EXPECT_EQ(documents[13].text,
              QStringLiteral("Little CMS licence missing from this installation. Please reinstall Quillmere."));
}

TEST_F(ThirdPartyNoticesTest, OneMissingLicenceLeavesTheOthersAlone)
{
    const fs::path notices = dir / "notices";
    writeFile(notices / "Qt-LICENSE.txt", "Qt licence text");
    writeFile(dir / "ThirdParty" / "LICENSE.CDDL", "CDDL text");
    // Licence files are looked up in the notices folder below the given directory, while decoder
    // documents come by file name straight from the folder given to decoderAt.
    const auto documents = ThirdPartyNotices::load(q(dir.path()), decoderAt(dir / "ThirdParty", std::nullopt));
    EXPECT_EQ(documents[0].text,
              QStringLiteral("SQLiteCpp licence missing from this installation. Please reinstall Quillmere."));
    EXPECT_EQ(documents[1].text, QStringLiteral("Qt licence text"));
    EXPECT_EQ(documents[4].text, QStringLiteral("CDDL text"));
    writeFile(notices / "OpenSSL-LICENSE.txt", "OpenSSL licence text");
    // A second load has to see the file written since the first, so results may not be kept
    // between calls. Index 10 is openssl, and its neighbour 9, sqlite, must still be missing.
    const auto again = ThirdPartyNotices::load(q(dir.path()), decoderAt(dir / "ThirdParty", std::nullopt));
    EXPECT_EQ(again[10].text, QStringLiteral("OpenSSL licence text"));
    EXPECT_EQ(again[9].text,
              QStringLiteral("SQLite licence missing from this installation. Please reinstall Quillmere."));
    // A decoder document that is not there is the file system's error.
    EXPECT_TRUE(documents[3].text.startsWith(QStringLiteral("Notice unavailable: Could not read")))
        << documents[3].text.toStdString();
}

TEST_F(ThirdPartyNoticesTest, AnUnreadableLicenceSaysWhy)
{
    const fs::path notices = dir / "notices";
    // The byte C3 opens a two-byte UTF-8 sequence and needs a continuation byte from 80 to BF. FF
    // is not one, and occurs nowhere in valid UTF-8, so the file can be read but not decoded.
    writeFile(notices / "SQLiteCpp-LICENSE.txt", std::string("caf\xC3", 4) + "\xFF broken");
    fs::create_directories(notices / "Qt-LICENSE.txt"); // a folder where the file should be
    // The same obstacle as for Qt gives a different answer: a linked library's licence reports
    // that it is not a regular file, while Qt's counts as missing.
    fs::create_directories(notices / "zlib-LICENSE.txt");
    const auto documents = ThirdPartyNotices::load(q(dir.path()), decoderAt(std::nullopt, std::nullopt));
    EXPECT_EQ(documents[11].text, QStringLiteral("zlib licence unavailable: not a regular file"));
    EXPECT_TRUE(documents[0].text.startsWith(QStringLiteral("SQLiteCpp licence unavailable: ")))
        << documents[0].text.toStdString();
    // The prefix must be followed by a reason, whose wording is left open.
    EXPECT_GT(documents[0].text.size(), QStringLiteral("SQLiteCpp licence unavailable: ").size());
    EXPECT_EQ(documents[1].text,
              QStringLiteral("Qt licence missing from this installation. Please reinstall Quillmere."));
}

TEST_F(ThirdPartyNoticesTest, TheWindowListsTheDocumentsAndShowsTheChosenOne)
{
    ThirdPartyNoticesView view(ThirdPartyNotices::load());
    QComboBox *picker = view.documentPicker();
    ASSERT_EQ(picker->count(), documentCount);
    for (int i = 0; i < documentCount; ++i)
        EXPECT_EQ(picker->itemText(i), view.documents()[i].title);
    EXPECT_EQ(view.selection(), QStringLiteral("sqlitecpp"));
    EXPECT_EQ(view.textView()->toPlainText(), view.documents()[0].text);
    EXPECT_EQ(view.textView()->accessibleName(), QStringLiteral("Complete licence text"));
    EXPECT_TRUE(view.textView()->isReadOnly());

    const int cddl = picker->findText(QStringLiteral("LibRaw \u00B7 LICENSE.CDDL"));
    ASSERT_GE(cddl, 0);
    picker->setCurrentIndex(cddl);
    // Setting the index from code does not make a combo box emit activated, which Qt keeps for
    // choices by the user, so the test emits it to stand for one.
    Q_EMIT picker->activated(cddl);
    EXPECT_EQ(view.selection(), QStringLiteral("LICENSE.CDDL"));
    EXPECT_EQ(view.textView()->toPlainText(), view.documents()[4].text);

    // An id that no document has is accepted and shows the placeholder instead of leaving the
    // earlier text in view.
    view.setSelection(QStringLiteral("nothing-like-this"));
    EXPECT_EQ(view.textView()->toPlainText(), QStringLiteral("Select a licence document."));

    const QString version = QString::fromStdString(quillmere::rawkit::RAWDistributionResources::version());
    QStringList texts;
    // Labels are found by their text and not by name or position, so the layout can change freely
    // as long as the wording stays.
    for (const QLabel *label : view.findChildren<QLabel *>())
        texts.append(label->text());
    EXPECT_TRUE(texts.contains(QStringLiteral("Third-Party Notices")));
    EXPECT_TRUE(texts.contains(QStringLiteral("The open-source components included in this edition of Quillmere.")));
    EXPECT_TRUE(texts.contains(QStringLiteral("LibRaw ") + version + QStringLiteral(" \u00B7 CDDL 1.0")));
    EXPECT_EQ(view.digestLabel()->text(),
              QStringLiteral("Source SHA-256: ")
                  + QString::fromStdString(quillmere::rawkit::RAWDistributionResources::sourceSHA256()));
    EXPECT_TRUE(view.upstreamLink()->text().contains(QStringLiteral(">Upstream source<")));
    EXPECT_TRUE(view.upstreamLink()->text().contains(QStringLiteral("LibRaw-") + version + QStringLiteral(".tar.gz")));
    EXPECT_EQ(view.exportButton()->text(), QStringLiteral("Export matching source\u2026"));
}

TEST_F(ThirdPartyNoticesTest, ATamperedArchiveStopsTheExportBeforeAnyPanel)
{
    // Without a pinned digest there is no bundled archive to alter, so there is nothing to test.
    if (quillmere::rawkit::RAWDistributionResources::sourceSHA256().empty())
        GTEST_SKIP() << "this build has no source archive";
    std::string bytes = readFile(bundledArchive());
    // Flipping one bit in the middle keeps the length the same, so only a check of the content can
    // notice it.
    bytes[bytes.size() / 2] ^= 0x01;
    writeFile(dir / "LibRaw.tar.gz", bytes);

    ThirdPartyNoticesView view({}, decoderAt(std::nullopt, dir / "LibRaw.tar.gz"));
    runExport(view, q(dir / "out.tar.gz"));
    // An empty list proves that verification came before the panel: the user is never asked for a
    // place to put a file that cannot be written.
    EXPECT_TRUE(panelTitles.isEmpty());
    EXPECT_FALSE(fs::exists(dir / "out.tar.gz"));
    ASSERT_TRUE(view.exportError().has_value());
    EXPECT_EQ(*view.exportError(), tampered);
    ASSERT_NE(view.exportAlert(), nullptr);
    EXPECT_EQ(view.exportAlert()->text(), QStringLiteral("Could not export source"));
    EXPECT_EQ(view.exportAlert()->informativeText(), tampered);
    EXPECT_EQ(buttonState(&view), QStringLiteral("Export matching source\u2026|enabled"));

    // "OK" clears the error.
    QPushButton *ok = qobject_cast<QPushButton *>(view.exportAlert()->buttons().value(0));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    ok->click();
    EXPECT_FALSE(view.exportError().has_value());
}

TEST_F(ThirdPartyNoticesTest, ArchivesThatAreNotThePinnedOneAreRefused)
{
    writeFile(dir / "empty.tar.gz", "");
    writeFile(dir / "other.tar.gz", "not the archive");
    fs::create_directories(dir / "folder.tar.gz");
    // Has the length of a SHA-256 in hexadecimal but belongs to none of the staged files. As the
    // test brings its own digest, it runs even in builds without a source archive.
    const std::string pinned(64, 'a');
    for (const char *name : {"empty.tar.gz", "other.tar.gz", "folder.tar.gz"}) {
        SCOPED_TRACE(name);
        ThirdPartyNoticesView view({}, decoderAt(std::nullopt, dir / name, pinned));
        runExport(view, q(dir / "out.tar.gz"));
        EXPECT_EQ(view.exportError().value_or(QString()), tampered);
    }
    // Covers all three exports above, since the list belongs to the fixture and has grown over the
    // whole loop.
    EXPECT_TRUE(panelTitles.isEmpty());

    ThirdPartyNoticesView missing({}, decoderAt(std::nullopt, std::nullopt));
    runExport(missing, q(dir / "out.tar.gz"));
    EXPECT_EQ(missing.exportError().value_or(QString()), missingResources);
    EXPECT_FALSE(fs::exists(dir / "out.tar.gz"));
}

TEST_F(ThirdPartyNoticesTest, TheVerifiedBytesAreWrittenWhereTheUserChose)
{
    if (quillmere::rawkit::RAWDistributionResources::sourceSHA256().empty())
        GTEST_SKIP() << "this build has no source archive";
    // An existing file the user chose to replace.
    writeFile(dir / "chosen.tar.gz", "old content");
    // Uses the linked distribution unchanged, so this is the complete path from the installed
    // archive to the exported file.
    ThirdPartyNoticesView view({}, DecoderDistribution::linked());
    runExport(view, q(dir / "chosen.tar.gz"));
    EXPECT_FALSE(view.exportError().has_value());
    EXPECT_EQ(view.exportAlert(), nullptr);
    EXPECT_EQ(readFile(dir / "chosen.tar.gz"), readFile(bundledArchive()));
    EXPECT_EQ(panelTitles, QStringList{QStringLiteral("Export LibRaw source")});
    EXPECT_EQ(proposedNames,
              QStringList{QStringLiteral("LibRaw-")
                          + QString::fromStdString(quillmere::rawkit::RAWDistributionResources::version())
                          + QStringLiteral(".tar.gz")});
    EXPECT_EQ(labelsDuringPanel, QStringList{QStringLiteral("Checking source\u2026|disabled")});
    EXPECT_EQ(buttonState(&view), QStringLiteral("Export matching source\u2026|enabled"));
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(ThirdPartyNoticesTest, CancellingThePanelWritesNothing)
{
    if (quillmere::rawkit::RAWDistributionResources::sourceSHA256().empty())
        GTEST_SKIP() << "this build has no source archive";
    ThirdPartyNoticesView view({}, DecoderDistribution::linked());
    runExport(view, std::nullopt);
    // The panel was opened once, so the export got past verification and it was the cancelled
    // answer that ended it, without an error or an alert.
    EXPECT_EQ(panelTitles.size(), 1);
    EXPECT_FALSE(view.exportError().has_value());
    EXPECT_EQ(view.exportAlert(), nullptr);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(buttonState(&view), QStringLiteral("Export matching source\u2026|enabled"));
}

TEST_F(ThirdPartyNoticesTest, AFailedWriteShowsItsDescription)
{
    if (quillmere::rawkit::RAWDistributionResources::sourceSHA256().empty())
        GTEST_SKIP() << "this build has no source archive";
    ThirdPartyNoticesView view({}, DecoderDistribution::linked());
    // The parent folder does not exist, so the archive passes verification and the panel answers,
    // and only the write fails. The export must report this and not create the folder.
    const QString destination = q(dir / "no-such-folder" / "LibRaw.tar.gz");
    runExport(view, destination);
    ASSERT_TRUE(view.exportError().has_value());
    // Only the start is compared, because the reason after the path may differ between systems.
    EXPECT_TRUE(view.exportError()->startsWith(QStringLiteral("Could not write \u201C") + destination))
        << view.exportError()->toStdString();
    ASSERT_NE(view.exportAlert(), nullptr);
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
    // Dismissing the alert any other way clears the error too.
    view.exportAlert()->reject();
    EXPECT_FALSE(view.exportError().has_value());
}

TEST_F(ThirdPartyNoticesTest, TheWindowIsOpenedOnce)
{
    ThirdPartyNoticesView *first = ThirdPartyNoticesView::showWindow();
    ThirdPartyNoticesView *second = ThirdPartyNoticesView::showWindow();
    // A second request must give back the open window and not build another.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Third-Party Notices"));
    EXPECT_EQ(first->documents().size(), documentCount);
    EXPECT_GE(first->width(), 680);
    first->close(); // deletes itself
    // A deferred deletion waits for an event loop, and none is running here, so it is delivered by
    // hand. From this point both first and second dangle, and only sharedWindow may be asked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ThirdPartyNoticesView::sharedWindow(), nullptr);
}

} // namespace
