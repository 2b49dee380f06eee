// Lossy WebP frames coded on worker threads while the caller prepares the
// next ones, handed back in the order they were given. Coding a frame is
// nearly all of the time an animation takes, and each frame's coding is
// independent of the others' (the caller decides the rectangle and what is
// blended), so frames are coded side by side, on as many workers as the
// machine has cores (up to a few). At most one frame more than there are
// workers is held: memory stays bounded whatever the number of frames.
// Every frame's bytes are what libwebp codes on one thread: the workers
// change when, never what.
#pragma once

#include <webp/encode.h>
#include <webp/mux.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One frame: what the caller gives (the rectangle's pixels, RGBA, width x 4
// bytes a row, and how the frame lies on the canvas) and what it gets back.
struct WebpFrameWork {
    WebpFrameWork();
    ~WebpFrameWork();
    WebpFrameWork(const WebpFrameWork &) = delete;
    WebpFrameWork &operator=(const WebpFrameWork &) = delete;

    // Given. No pixels: nothing to code, info.bitstream is the caller's.
    std::vector<unsigned char> pixels;
    int width = 0, height = 0;
    WebPMuxFrameInfo info;  // all but the bitstream, which coding sets
    int number = 0;         // the frame's number, from 1, for messages

    // Got back: coded, the bitstream in coded and info.bitstream; else
    // error says why.
    WebPMemoryWriter coded;
    bool encoded = false;
    WebPEncodingError error = VP8_ENC_OK;
};

class WebpFrameCoder {
  public:
    // Codes with config (which must outlive the coder), on workers threads
    // (0, or none could be started: on the caller's, in Give).
    WebpFrameCoder(const WebPConfig *config, int workers);
    ~WebpFrameCoder();  // waits for the frames being coded, drops the rest
    WebpFrameCoder(const WebpFrameCoder &) = delete;
    WebpFrameCoder &operator=(const WebpFrameCoder &) = delete;

    // How many workers a writer may start for frames of canvasBytes each
    // within budget bytes: fewer than the cores, or none, when the frames
    // held while being coded would pass it.
    static int WorkersFor(size_t canvasBytes, size_t budget);

    // Queues the frame to be coded.
    void Give(std::unique_ptr<WebpFrameWork> frame);
    // The oldest frame given and not yet taken, once it is coded: waiting
    // for it when wait is set (then null only when none is held), else null
    // while it is being coded.
    std::unique_ptr<WebpFrameWork> Take(bool wait);
    // Frames given and not yet taken.
    size_t Held();
    // Frames a caller should hold at most before it takes one.
    size_t MostHeld() const { return workers_.size() + 1; }

  private:
    enum State { WAITING, CODING, CODED };
    struct Slot {
        std::unique_ptr<WebpFrameWork> frame;
        State state = WAITING;
    };
    void Work();
    void Code(WebpFrameWork *frame) const;

    const WebPConfig *config_;
    std::mutex lock_;  // guards what follows
    std::condition_variable changed_;
    std::deque<Slot> held_;  // in the order given; a slot stays put until taken
    bool stopping_ = false;
    std::vector<std::thread> workers_;  // last: started once the rest is ready
};
