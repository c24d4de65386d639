/*
 * Shows an ImageInfoOverlay for photographs in a temporary shoot folder and checks what it says
 * before, during and after its background read of the source file. The fixture writes a JPEG and a
 * catalogue record that matches it; a test then leaves the file alone, rewrites it, deletes it or
 * withholds the folder, and compares the rows and the missing notice. Reads use the global thread
 * pool, so a test waits for loading to end, or drains the pool and then delivers posted events.
 */
#include "grid/ImageInfoOverlay.h"

#include "files/SourceFileIdentity.h"

#include "grid/GridTestSupport.h"
#include "ui/UITestSupport.h"

#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

class ImageInfoOverlayTest : public ::testing::Test {
protected:
    void SetUp() override { widgetApplication(); }
    void TearDown() override
    {
        // The pool is drained while the temporary folder still exists, so no read outlives the
        // files it works on; whatever the reads posted is delivered last.
        overlay.reset();
        QThreadPool::globalInstance()->waitForDone();
        deliverPostedEvents();
    }

    // A catalogued JPEG whose recorded identity is the file's now.
    ImageRecord photograph(const std::string &relative, const std::string &fNumber)
    {
        TestJPEG spec;
        // The f-number is written as a fraction: 28/10 is 2.8 and shows as f/2.8, 56/10 shows as
        // f/5.6.
        spec.exif = {{"Exif.Photo.FNumber", fNumber}};
        writeTestJPEG(root / relative, spec);
        ImageRecord image;
        image.id = "id-" + relative;
        image.relativePath = relative;
        image.sourcePath = (root / relative).string();
        image.filename = std::filesystem::path(relative).filename().string();
        image.fileExtension = "jpg";
        image.cameraMake = "Catalogue Make";
        image.width = 4000;
        image.height = 3000;
        // The identity has to be taken after the file is written; a later rewrite then no longer
        // matches the record.
        auto identity = readSourceIdentity(root / relative, root);
        EXPECT_TRUE(identity);
        image.fileSize = identity->size;
        image.modifiedAt = identity->modifiedAt;
        image.hashShort = identity->hashShort.toStdString();
        return image;
    }

    void showWith(const ImageRecord &image, std::optional<std::filesystem::path> rootPath)
    {
        overlay = std::make_unique<ImageInfoOverlay>();
        overlay->setInputs({image, RatingRecord::untouchedDefault(image.id), std::nullopt, std::move(rootPath)});
        overlay->show();
    }

    std::optional<QString> row(const char *label) const
    {
        for (const ImageInfoSection &section : overlay->sections())
            for (const ImageInfoRow &r : section.rows)
                if (r.label == QLatin1String(label))
                    return r.value;
        return std::nullopt;
    }

    bool showsMissing() const { return showsText(overlay.get(), QStringLiteral("source missing")); }

    TempDir dir{"quillmere-overlay"};
    std::filesystem::path root = dir / "shoot";
    std::unique_ptr<ImageInfoOverlay> overlay;
};

TEST_F(ImageInfoOverlayTest, ReadsTheSourceInTheBackgroundAndSaysWhenItIsGone)
{
    std::filesystem::create_directories(root / "2024/Day 1");
    const ImageRecord image = photograph("2024/Day 1/A001.jpg", "28/10");
    showWith(image, root);
    // Catalogue values at once, while the read has not reported.
    EXPECT_TRUE(overlay->isLoading());
    EXPECT_EQ(row("Folder"), "2024/Day 1");
    EXPECT_EQ(row("Aperture"), std::nullopt);
    EXPECT_TRUE(showsText(overlay.get(), QStringLiteral("Image Info")));
    EXPECT_TRUE(showsText(overlay.get(), QStringLiteral("CAPTURE")));
    ASSERT_TRUE(waitUntil([&] { return !overlay->isLoading(); }));
    EXPECT_EQ(row("Aperture"), "f/2.8");
    EXPECT_EQ(row("Body"), "Catalogue Make"); // the file names no camera
    EXPECT_FALSE(overlay->sourceMissing());
    EXPECT_FALSE(showsMissing());
    overlay->hide();

    // Deleted: the look for it happens in the read too, so the window first
    // shows the spinner, then "source missing" with the catalogue's facts.
    std::filesystem::remove(root / "2024/Day 1/A001.jpg");
    // Showing again starts a new read although the inputs are unchanged, and the missing flag
    // stays false until that read ends.
    overlay->show();
    EXPECT_TRUE(overlay->isLoading());
    EXPECT_FALSE(overlay->sourceMissing());
    EXPECT_TRUE(overlay->findChild<QWidget *>(QStringLiteral("loading"))->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !overlay->isLoading(); }));
    EXPECT_TRUE(overlay->sourceMissing());
    EXPECT_TRUE(showsMissing());
    // The f/2.8 of the first read must go with the file, while the size still comes from the
    // record.
    EXPECT_EQ(row("Aperture"), std::nullopt);
    EXPECT_EQ(row("Dimensions"), QString::fromUtf8("4000 × 3000"));
}

TEST_F(ImageInfoOverlayTest, AnEditedCopyIsNotMissingAndGivesNoDetail)
{
    std::filesystem::create_directories(root);
    const ImageRecord image = photograph("A.jpg", "28/10");
    // The record describes the first file, so the rewritten one has another identity: it exists
    // and is not missing, but its facts are not given as those of the catalogued photograph.
    TestJPEG larger;
    larger.width = 90;
    writeTestJPEG(root / "A.jpg", larger);
    showWith(image, root);
    ASSERT_TRUE(waitUntil([&] { return !overlay->isLoading(); }));
    EXPECT_FALSE(overlay->detail());
    EXPECT_FALSE(overlay->sourceMissing());
    EXPECT_FALSE(showsMissing());
}

TEST_F(ImageInfoOverlayTest, WithoutAShootFolderItIsMissingAtOnce)
{
    std::filesystem::create_directories(root);
    const ImageRecord image = photograph("A.jpg", "28/10");
    showWith(image, std::nullopt);
    // The file does exist on disk, but without a folder there is nowhere to look, so no read
    // starts and no waiting is needed.
    EXPECT_FALSE(overlay->isLoading());
    EXPECT_TRUE(overlay->sourceMissing());
    EXPECT_TRUE(showsMissing());
}

TEST_F(ImageInfoOverlayTest, OnlyTheNewestPhotographsDetailLands)
{
    std::filesystem::create_directories(root);
    const ImageRecord first = photograph("A.jpg", "28/10");
    const ImageRecord second = photograph("B.jpg", "56/10");
    showWith(first, root);
    // These inputs replace the first while its read may still be running. Draining the pool after
    // loading ends gives a late result for A.jpg its chance to land; a count of 1 and f/5.6 show
    // that it was dropped.
    overlay->setInputs({second, std::nullopt, std::nullopt, root});
    int settled = 0;
    QObject::connect(
        overlay.get(), &ImageInfoOverlay::detailsSettled, [&] { ++settled; });
    ASSERT_TRUE(waitUntil([&] { return !overlay->isLoading(); }));
    QThreadPool::globalInstance()->waitForDone();
    deliverPostedEvents();
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(row("Aperture"), "f/5.6");

    // A rating change alone does not read again; hiding mid-read drops it.
    overlay->setInputs({second, RatingRecord::untouchedDefault(second.id), std::nullopt, root});
    EXPECT_FALSE(overlay->isLoading());
    overlay->setInputs({first, std::nullopt, std::nullopt, root});
    EXPECT_TRUE(overlay->isLoading());
    overlay->hide();
    QThreadPool::globalInstance()->waitForDone();
    deliverPostedEvents();
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(row("Aperture"), "f/5.6"); // the old detail stays until a new one lands
    // A.jpg is still the photograph set, so showing starts its read afresh, and this time the
    // result lands.
    overlay->show();
    ASSERT_TRUE(waitUntil([&] { return settled == 2; }));
    EXPECT_EQ(row("Aperture"), "f/2.8");
}

} // namespace
} // namespace quillmere
