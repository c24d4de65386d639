// How a sidecar's name is read, the same for the sidecar index, the sync run
// and the backup restore.

#include "sync/XMPSidecarNames.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(XMPSidecarNames, TheStemDropsOnlyTheLastExtensionAndTheExtensionIgnoresCase)
{
    const struct {
        const char *name;
        const char *stem;
        bool xmp;
    } cases[] = {
        {"IMG_0001.CR2", "IMG_0001", false},
        {"IMG_0001.xmp", "IMG_0001", true},
        {"IMG_0001.CR2.XMP", "IMG_0001.CR2", true},
        {"IMG_0001.XmP", "IMG_0001", true},
        {".xmp", ".xmp", false},
        {"IMG_0001.", "IMG_0001", false},
        {"IMG_0001", "IMG_0001", false},
        {"IMG_0001.xmpp", "IMG_0001", false},
        {"IMG_0001.xm", "IMG_0001", false},
        {"a.b.xmp", "a.b", true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sidecarStemOf(c.name), c.stem) << c.name;
        EXPECT_EQ(hasXMPExtension(c.name), c.xmp) << c.name;
    }
}

} // namespace
} // namespace quillmere
