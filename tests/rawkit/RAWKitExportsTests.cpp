// The shared library exports its public interface and keeps the rest hidden,
// so nothing outside it can come to depend on its internal parts.

#include "quillmere/rawkit/RAWRenderer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

bool exported(const char *mangledName)
{
    // This program links the library, so its symbols are in the global scope.
    return ::dlsym(RTLD_DEFAULT, mangledName) != nullptr;
}

} // namespace

TEST(RAWKitExportsTest, PublicInterfaceIsExportedAndInternalPartsAreNot)
{
    // Something to make sure the library is linked at all.
    EXPECT_FALSE(quillmere::rawkit::RAWRenderer::decoderName().empty());

    for (const char *name : {
             "_ZN9quillmere6rawkit11RAWRenderer6sharedEv",               // RAWRenderer::shared()
             "_ZNK9quillmere6rawkit14RAWRenderError7messageB5cxx11Ev",   // RAWRenderError::message()
             "_ZN9quillmere6rawkit17RAWResourceLimits7detailsB5cxx11Ev", // RAWResourceLimits::details()
             "_ZTIN9quillmere6rawkit11RAWRendererE",                     // its type information
         })
        EXPECT_TRUE(exported(name)) << name;
    for (const char *name : {
             "_ZN9quillmere6rawkit6detail20validateFocusRequestERKNS0_15RAWFocusRequestE",
             "_ZN9quillmere6rawkit6detail16runWorkerProcessERKNS1_12WorkerLaunchE",
             "_ZN9quillmere5posix8runChildERKNS0_11ChildLaunchE", // the shared child runner linked in
             "_ZN9quillmere6rawkit6detail11decimalTextB5cxx11Ed",
         })
        EXPECT_FALSE(exported(name)) << name;
}
