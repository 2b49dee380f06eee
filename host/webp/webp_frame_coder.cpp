#include "host/webp/webp_frame_coder.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "host/webp/webp_library.h"

// More workers than this gain little on a frame of an animation's size, and
// each holds a frame's coding.
static const int kMostWorkers = 4;
// A frame held while it is coded: its pixels (at most a canvas) and, while
// libwebp codes it, the picture it imports them into (YUV and alpha), the
// alpha plane coded losslessly and the coding's own rows: some five
// canvases, about.
static const size_t kCanvasesAFrame = 5;

WebpFrameWork::WebpFrameWork() {
    memset(&info, 0, sizeof info);
    Webp().MemoryWriterInit(&coded);
}

WebpFrameWork::~WebpFrameWork() { Webp().MemoryWriterClear(&coded); }

int WebpFrameCoder::WorkersFor(size_t canvasBytes, size_t budget) {
    unsigned cores = std::thread::hardware_concurrency();
    // One core: a worker would only take turns with the caller.
    int workers = cores > 1 ? std::min(static_cast<int>(cores), kMostWorkers) : 0;
    // The writer's canvas before, and every frame held.
    while (workers > 0 && canvasBytes * (1 + kCanvasesAFrame * (workers + 1)) > budget) workers--;
    return workers;
}

WebpFrameCoder::WebpFrameCoder(const WebPConfig *config, int workers) : config_(config) {
    for (int n = 0; n < workers; n++) {
        try {
            workers_.emplace_back(&WebpFrameCoder::Work, this);
        } catch (const std::system_error &) {
            break;  // those started do the work; none: the caller does
        }
    }
}

WebpFrameCoder::~WebpFrameCoder() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread &worker : workers_) worker.join();
}

void WebpFrameCoder::Give(std::unique_ptr<WebpFrameWork> frame) {
    if (workers_.empty()) {
        Code(frame.get());
        std::lock_guard<std::mutex> hold(lock_);
        held_.push_back(Slot{std::move(frame), CODED});
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        held_.push_back(Slot{std::move(frame), WAITING});
    }
    changed_.notify_all();
}

std::unique_ptr<WebpFrameWork> WebpFrameCoder::Take(bool wait) {
    std::unique_lock<std::mutex> hold(lock_);
    if (held_.empty()) return nullptr;
    if (wait) changed_.wait(hold, [&] { return held_.front().state == CODED; });
    if (held_.front().state != CODED) return nullptr;
    std::unique_ptr<WebpFrameWork> frame = std::move(held_.front().frame);
    held_.pop_front();
    return frame;
}

size_t WebpFrameCoder::Held() {
    std::lock_guard<std::mutex> hold(lock_);
    return held_.size();
}

// Each worker codes the oldest frame no one codes yet, until the coder goes.
void WebpFrameCoder::Work() {
    for (;;) {
        Slot *slot = nullptr;
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [&] {
                auto waiting = std::find_if(held_.begin(), held_.end(),
                                            [](const Slot &held) { return held.state == WAITING; });
                if (waiting != held_.end()) slot = &*waiting;
                return stopping_ || slot != nullptr;
            });
            if (stopping_) return;
            slot->state = CODING;
        }
        Code(slot->frame.get());
        {
            std::lock_guard<std::mutex> hold(lock_);
            slot->state = CODED;
        }
        changed_.notify_all();
    }
}

// Calls only libwebp, which allocates with malloc and says when it fails:
// nothing here throws, on a worker's thread.
void WebpFrameCoder::Code(WebpFrameWork *frame) const {
    if (frame->pixels.empty()) return;
    WebPPicture picture;
    memset(&picture, 0, sizeof picture);
    if (!Webp().PictureInit(&picture)) {
        frame->error = VP8_ENC_ERROR_INVALID_CONFIGURATION;
        return;
    }
    picture.width = frame->width;
    picture.height = frame->height;
    picture.writer = Webp().MemoryWrite;
    picture.custom_ptr = &frame->coded;
    if (!Webp().PictureImportRGBA(&picture, frame->pixels.data(), frame->width * 4)) {
        frame->error = VP8_ENC_ERROR_OUT_OF_MEMORY;
    } else if (Webp().Encode(config_, &picture)) {
        frame->encoded = true;
        frame->info.bitstream = WebPData{frame->coded.mem, frame->coded.size};
    } else {
        frame->error = picture.error_code;
    }
    Webp().PictureFree(&picture);
}
