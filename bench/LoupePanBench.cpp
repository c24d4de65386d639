// Panning a 24-megapixel preview at 100 % in the loupe's image view: each
// frame moves the viewport by a pointer step and paints the view at once,
// as a drag does, and the program prints the frame times (the goal is no
// frame over 16 ms).
//
//   LoupePanBench [frames=600] [view width=1920] [view height=1080] [work folder=/tmp]
//
// Run it from a release build; it uses the offscreen platform unless
// another is set, so the paint is the raster engine's work alone.

#include "culling/AsyncCachedImage.h"
#include "culling/ImageCache.h"
#include "fixtures/TestJPEG.h"
#include "loupe/LoupeImage.h"
#include "loupe/LoupeZoom.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace quillmere;

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
    const int viewWidth = argc > 2 ? std::atoi(argv[2]) : 1920;
    const int viewHeight = argc > 3 ? std::atoi(argv[3]) : 1080;
    const QString workFolder = argc > 4 ? QString::fromLocal8Bit(argv[4]) : QStringLiteral("/tmp");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);

    QTemporaryDir dir(workFolder + QStringLiteral("/loupe-pan-XXXXXX"));
    const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "native.jpg";
    testing::writeTestJPEG(
        file, testing::TestJPEG{.width = 6000, .height = 4000, .pattern = testing::TestJPEG::Pattern::photographic});

    ImageCache cache(1);
    LoupeZoomState zoom;
    zoom.setZoom(LoupeZoom::actualSize());
    LoupeImage view(zoom, cache);
    LoupeImage::Inputs inputs;
    inputs.nativePath = file.string();
    inputs.photoID = "bench";
    view.setInputs(inputs);
    view.resize(viewWidth, viewHeight);
    view.show();

    QElapsedTimer loading;
    loading.start();
    while (!view.shownImage() && loading.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    if (!view.shownImage()) {
        std::fprintf(stderr, "the preview did not load\n");
        return 1;
    }
    const QImage shown = *view.shownImage();
    std::printf("preview %dx%d decoded in %lld ms; view %dx%d at device pixel ratio %.1f\n", shown.width(),
                shown.height(), static_cast<long long>(loading.elapsed()), viewWidth, viewHeight, view.displayScale());
    view.repaint();

    // A drag that sweeps across the image and back, 12 points a frame.
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(frames));
    QPointF translation(0, 0);
    double step = 12;
    for (int i = 0; i < frames; ++i) {
        translation += QPointF(step, step * 0.6);
        if (std::fabs(translation.x()) > 2500)
            step = -step;
        QElapsedTimer frame;
        frame.start();
        view.pan(translation);
        view.repaint();
        times.push_back(static_cast<double>(frame.nsecsElapsed()) / 1e6);
    }
    view.endPan();

    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) {
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
    };
    const auto over = std::count_if(times.begin(), times.end(), [](double t) { return t > 16.0; });
    std::printf("%d frames: median %.2f ms, 95th %.2f ms, 99th %.2f ms, worst %.2f ms; %lld over 16 ms\n", frames,
                at(0.5), at(0.95), at(0.99), sorted.back(), static_cast<long long>(over));
    cache.waitForBackgroundWork();
    return over == 0 ? 0 : 2;
}
