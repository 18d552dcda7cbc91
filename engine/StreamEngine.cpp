/*
 * Runs a stream from start to stop. RunStream opens the SRT listener, builds a Stream (video
 * encoder, optional audio, capture source) and runs its loop on the calling thread. Meanwhile a
 * StopWatch thread waits on a named semaphore carrying the process id and writes the shared
 * StatusBoard every half second. The loop is paced at the frame rate: it rereads the control file,
 * takes or drops the receiver, reopens a lost capture, encodes and muxes one frame while a
 * receiver is connected, and publishes statistics. If the loop does not end soon after the stop,
 * StopWatch ends the process itself.
 */
#include "engine/StreamEngine.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/AudioStream.h"
#include "engine/CaptureSource.h"
#include "engine/EngineControl.h"
#include "engine/EngineStatus.h"
#include "engine/SrtListener.h"
#include "engine/TsMuxer.h"
#include "engine/VideoEncoder.h"
#include "platform/FileWatch.h"
#include "platform/NamedSemaphore.h"
#include "platform/ReadFileLimited.h"

namespace oru::engine {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The decimal process id is appended, so each engine process waits on its own stop semaphore.
constexpr std::string_view kStopSemaphorePrefix = "/ORU.Stream.Engine.Stop.";
// Serves both as the StopWatch's wait timeout and as the interval between Report calls in the
// loop.
constexpr auto kStatusInterval = 500ms;
// What is left of the stop's three seconds once the loop had its chance to end by itself.
constexpr auto kStopGrace = 1500ms;
// How often a missing capture is reopened and an idle one is checked.
constexpr auto kCaptureRetry = 1s;
constexpr auto kControlCheck = 250ms;
constexpr std::size_t kControlLimit = 4096;
constexpr const char* kWaiting = "waiting";
constexpr const char* kWindowClosed = "The captured window was closed";
constexpr const char* kReceiverLeft = "The receiver disconnected; waiting for it to reconnect";
// Returned when the port cannot be opened; every other end returns 0.
constexpr int kPortExitCode = 1;
constexpr std::uint8_t kBlack = 0;
constexpr std::int64_t kMicrosecondsPerSecond = 1000000;

// What the status file says, shared between the stream loop, which changes it, and the status
// thread, which writes it twice a second and on the stop.
class StatusBoard {
  public:
    explicit StatusBoard(std::filesystem::path file) : file_(std::move(file)) {}

    template <typename Change>
    void Update(Change change) {
        // Changes are made under the same lock that Write takes, so the file never shows a
        // half-applied change.
        std::lock_guard lock(mutex_);
        change(status_);
    }

    void Write() {
        std::lock_guard lock(mutex_);
        // The result is ignored; the next tick writes the file again.
        WriteEngineStatus(file_, status_);
    }

    // Sets state and message and writes them in one locked step, so no periodic write can fall
    // between them.
    void WriteFinal(std::string state, std::string message) {
        std::lock_guard lock(mutex_);
        status_.state = std::move(state);
        status_.message = std::move(message);
        WriteEngineStatus(file_, status_);
    }

  private:
    std::filesystem::path file_;
    std::mutex mutex_;
    EngineStatus status_;
};

// Waits for the stop event, and writes the status on the way. When the stream loop does not
// end in time after the stop (a window system that stopped answering holds it), the process
// ends from here: the stop must never hang.
class StopWatch {
  public:
    // thread_ is declared last, so the thread starts only once the semaphore, mutex and condition
    // variable it uses exist.
    StopWatch(StatusBoard& board)
        : board_(board),
          name_(std::string(kStopSemaphorePrefix) + std::to_string(::getpid())),
          semaphore_(name_),
          thread_([this] { Run(); }) {}

    // Marks the loop as ended and posts the semaphore itself, so Run leaves its wait whether or
    // not a stop came. Without the post, join would wait until a stop arrived.
    ~StopWatch() {
        {
            std::lock_guard lock(mutex_);
            loopEnded_ = true;
        }
        ended_.notify_all();
        platform::PostNamedSemaphore(name_);
        thread_.join();
    }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

    bool requested() const { return requested_.load(); }

  private:
    void Run() {
        // WaitFor gives false each time the interval passes without a post, and each such timeout
        // means one more status write.
        while (!semaphore_.WaitFor(
            std::chrono::duration_cast<std::chrono::milliseconds>(kStatusInterval))) {
            board_.Write();
        }
        // Stream::Run sees this at the top of its next iteration.
        requested_ = true;
        std::unique_lock lock(mutex_);
        // The predicate covers a notify that came before this wait began. If the loop has not
        // ended within kStopGrace, the final status is written and _exit ends the process without
        // running destructors.
        if (!ended_.wait_for(lock, kStopGrace, [this] { return loopEnded_; })) {
            board_.WriteFinal("stopped", "");
            ::_exit(0);
        }
    }

    StatusBoard& board_;
    std::string name_;
    platform::NamedSemaphore semaphore_;
    std::atomic<bool> requested_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool loopEnded_ = false;
    std::thread thread_;
};

// Owns the encoder, audio and capture for one stream and drives them from Run on one thread. The
// listener and status board are borrowed from RunStream, which keeps both alive longer than the
// Stream.
class Stream {
  public:
    Stream(const EngineOptions& options, StatusBoard& board, SrtListener& listener)
        : options_(options),
          board_(board),
          listener_(listener),
          controlWatch_(std::vector<std::filesystem::path>{options.controlFile}),
          control_{options.audioVolume, options.audioMuted, options.showCursor} {
        VideoEncoderSettings settings{
            .width = options.width,
            .height = options.height,
            .fps = options.fps,
            .bitrateMbps = options.bitrateMbps,
            .codec = options.videoCodec,
            .fixedBitrate = options.fixedBitrate,
            .fullRange = options.fullRange,
            .hdr = options.hdr,
            .tuning = LoadEncoderTuning(options.encoderConfig),
        };
        // A failure to open the encoder throws out of the constructor, and RunStream reports it as
        // an error.
        encoder_ = VideoEncoder::Open(settings);
        // Audio is optional: if it cannot start, the stream runs without sound and the muxer gets
        // no audio context.
        try {
            audio_ =
                std::make_unique<AudioStream>(options.audioDevice, options.audioChannels, epoch_);
            audio_->SetVolume(control_.audioVolume, control_.audioMuted);
        } catch (const std::runtime_error&) {
            audio_.reset();
        }
        // One black picture the size of the stream, used whenever nothing is captured; 1920×1080×4
        // gives 8,294,400 bytes, computed in size_t.
        black_.assign(static_cast<std::size_t>(options.width) * options.height * 4, kBlack);
        board_.Update([&](EngineStatus& s) {
            s.width = options.width;
            s.height = options.height;
            s.fps = options.fps;
            s.receiverTargetFps = options.fps;
            s.codec = encoder_->choice().codec;
            s.targetBitrateMbps = options.bitrateMbps;
        });
    }

    void Run(const StopWatch& stop) {
        // Integer microseconds: 1,000,000 / 60 = 16,666 µs at 60 fps.
        const auto frameTime = std::chrono::microseconds(kMicrosecondsPerSecond / options_.fps);
        auto next = Clock::now();
        auto nextStatus = next;
        auto nextControl = next;
        while (!stop.requested()) {
            const auto now = Clock::now();
            if (now >= nextControl) {
                FollowControl();
                nextControl = now + kControlCheck;
            }
            FollowReceiver();
            KeepCapture(now);
            if (muxer_) {
                SendFrame(now);
            }
            if (now >= nextStatus) {
                Report();
                nextStatus = now + kStatusInterval;
            }
            // The schedule steps from the start, so short delays are absorbed; only when it has
            // already fallen behind is it reset to now.
            next += frameTime;
            if (next < Clock::now()) {
                next = Clock::now();  // a late frame is not made up for with a burst
            }
            std::this_thread::sleep_until(next);
        }
        // The muxer goes before the receiver is dropped.
        muxer_.reset();
        listener_.Disconnect();
    }

  private:
    void FollowControl() {
        // TakeChanges reports, per watched path, whether it changed, and the only path is the
        // control file; an empty control path means no control is followed.
        if (options_.controlFile.empty() || !controlWatch_.TakeChanges()[0]) {
            return;
        }
        const auto control =
            ParseEngineControl(platform::ReadFileLimited(options_.controlFile, kControlLimit));
        // Unparsable content keeps the previous settings.
        if (!control) {
            return;
        }
        control_ = *control;
        if (audio_) {
            audio_->SetVolume(control_.audioVolume, control_.audioMuted);
        }
    }

    void FollowReceiver() {
        // A receiver that closed or timed out is dropped together with its muxer, and the status
        // shows "reconnecting" until the next receiver comes.
        if (muxer_ && !listener_.ReceiverAlive()) {
            muxer_.reset();
            listener_.Disconnect();
            SetConnection("reconnecting");
        }
        // Each new receiver gets a new muxer, so its stream starts from the beginning.
        if (!muxer_ && listener_.AcceptPending()) {
            muxer_ = std::make_unique<TsMuxer>(
                *encoder_->context(), audio_ ? &audio_->context() : nullptr,
                [this](std::span<const std::uint8_t> bytes) { listener_.Send(bytes); });
            // The next encoded frame is a key frame, where the new receiver's stream starts.
            keyFrame_ = true;
            if (audio_) {
                audio_->Drain([](AVPacket&) {});  // sound from before the receiver came
            }
            SetConnection("streaming");
        }
    }

    void KeepCapture(Clock::time_point now) {
        // Runs at most once per kCaptureRetry, at 60 fps roughly every 60th iteration.
        if (now < nextCaptureAttempt_) {
            return;
        }
        nextCaptureAttempt_ = now + kCaptureRetry;
        if (capture_) {
            // Without a receiver nothing is grabbed for sending; a look now and then notices a
            // window that closed or a display that went away all the same.
            if (!muxer_) {
                platform::CapturedFrame frame;
                Grab(frame);
            }
            return;
        }
        try {
            // A null result means no source yet, shown as "waiting" without an error; a successful
            // open clears any earlier problem.
            capture_ = OpenCapture(options_);
            SetProblem(capture_ ? "" : kWaiting);
        } catch (const std::runtime_error& error) {
            // The failure is fatal unless FollowsApplication holds for the options.
            SetProblem(error.what(), !FollowsApplication(options_));
        }
    }

    void SendFrame(Clock::time_point now) {
        // Starts as black; a successful Grab points it at the captured pixels instead.
        platform::CapturedFrame frame{options_.width, options_.height, options_.width * 4,
                                      black_.data()};
        if (capture_) {
            try {
                if (capture_->Grab(frame, control_.showCursor) ==
                    platform::GrabResult::SourceGone) {
                    capture_.reset();
                    const bool follows = FollowsApplication(options_);
                    SetProblem(follows ? kWaiting : kWindowClosed, !follows);
                    frame = {options_.width, options_.height, options_.width * 4, black_.data()};
                }
            } catch (const std::runtime_error& error) {
                capture_.reset();
                SetProblem(error.what(), true);
                frame = {options_.width, options_.height, options_.width * 4, black_.data()};
            }
        }
        // Frames sit on the frame rate's grid, so a player's clock sees an even rate however
        // the loop's wake-ups jitter.
        const std::int64_t frameMicroseconds = kMicrosecondsPerSecond / options_.fps;
        const std::int64_t elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(now - epoch_).count();
        // Rounds the elapsed time to the nearest multiple of the frame time. At 60 fps, 50,000 µs
        // gives (50,000 + 8,333) / 16,666 = 3, so pts is 49,998.
        std::int64_t pts =
            (elapsed + frameMicroseconds / 2) / frameMicroseconds * frameMicroseconds;
        // Two wake-ups that round to the same slot would repeat a pts; the later one moves a slot
        // up, so a second 49,998 becomes 66,664.
        if (pts <= lastPts_) {
            pts = lastPts_ + frameMicroseconds;
        }
        lastPts_ = pts;
        const auto started = Clock::now();
        // firstPts_ marks the key frame asked for the current receiver; the callback below drops
        // packets older than it.
        if (keyFrame_) {
            firstPts_ = pts;
        }
        // An encoder that hands out a frame one frame late (x265) still has one from before
        // the receiver came; the receiver's stream starts with its key frame.
        encoder_->Encode(frame.pixels, frame.width, frame.height, frame.stride, pts, keyFrame_,
                         [this](AVPacket& packet) {
                             if (packet.pts >= firstPts_) {
                                 muxer_->WriteVideo(packet);
                             }
                         });
        keyFrame_ = false;
        // Covers the encoding and the muxing of the video frame.
        encodeMs_ = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        // Counted only here, that is only while a receiver is connected; Report turns the count
        // into a rate.
        ++framesSent_;
        if (audio_) {
            // Audio collected since the last frame goes out right after the video.
            audio_->Drain([this](AVPacket& packet) { muxer_->WriteAudio(packet); });
        }
    }

    // The source's picture, or black while there is none.
    void Grab(platform::CapturedFrame& frame) {
        // Black by default, so every path that does not return a grabbed picture leaves black.
        frame = {options_.width, options_.height, options_.width * 4, black_.data()};
        if (!capture_) {
            return;
        }
        try {
            // Any result other than Frame is handled as a lost source.
            if (capture_->Grab(frame, control_.showCursor) == platform::GrabResult::Frame) {
                return;
            }
            capture_.reset();
            const bool follows = FollowsApplication(options_);
            SetProblem(follows ? kWaiting : kWindowClosed, !follows);
        } catch (const std::runtime_error& error) {
            capture_.reset();
            SetProblem(error.what(), true);
        }
        frame = {options_.width, options_.height, options_.width * 4, black_.data()};
    }

    // A problem of the capture, shown as the message; `fatal` turns the state to "error"
    // until the capture works again. "" clears it.
    void SetProblem(std::string message, bool fatal = false) {
        problem_ = std::move(message);
        problemIsError_ = fatal;
        Publish();
    }

    void SetConnection(std::string state) {
        connection_ = std::move(state);
        Publish();
    }

    void Publish(double fps = -1, const SrtStatistics* statistics = nullptr) {
        // Message priority: a capture problem, then the reconnect notice, then the audio's own
        // problem.
        std::string message = problem_;
        if (message.empty() && connection_ == "reconnecting") {
            message = kReceiverLeft;
        }
        if (message.empty() && audio_) {
            message = audio_->problem();
        }
        // An error state hides the connection state until SetProblem clears the problem.
        const std::string state = problemIsError_ ? "error" : connection_;
        board_.Update([&](EngineStatus& s) {
            s.state = state;
            s.message = message;
            // The default -1 marks calls outside Report, which keep the last rate and encode time.
            if (fps >= 0) {
                s.receiverFps = fps;
                s.encodeMs = encodeMs_;
            }
            if (statistics != nullptr) {
                s.packetLossPercent = statistics->packetLossPercent;
                s.sendRateMbps = statistics->sendRateMbps;
            }
        });
    }

    void Report() {
        const SrtStatistics statistics = listener_.ReadStatistics();
        const auto now = Clock::now();
        // Uses the real time since the last report: 30 frames over 0.5 s give 60.
        const double seconds = std::chrono::duration<double>(now - lastReport_).count();
        const double fps = seconds > 0 ? framesSent_ / seconds : 0;
        framesSent_ = 0;
        lastReport_ = now;
        Publish(fps, &statistics);
    }

    const EngineOptions& options_;
    StatusBoard& board_;
    SrtListener& listener_;
    platform::FileWatch controlWatch_;
    EngineControl control_;
    // The zero point for video pts, also handed to the audio stream in the constructor.
    const Clock::time_point epoch_ = Clock::now();
    std::unique_ptr<VideoEncoder> encoder_;
    std::unique_ptr<AudioStream> audio_;
    std::unique_ptr<TsMuxer> muxer_;
    std::unique_ptr<platform::ScreenCapture> capture_;
    // Default-constructed as the clock's epoch, so the first KeepCapture tries to open at once.
    Clock::time_point nextCaptureAttempt_;
    Clock::time_point lastReport_ = Clock::now();
    std::vector<std::uint8_t> black_;
    std::string connection_ = "ready";
    std::string problem_;
    bool problemIsError_ = false;
    bool keyFrame_ = true;
    double encodeMs_ = 0;
    // Starts at -1 so the first pts, even 0, is taken as it is.
    std::int64_t lastPts_ = -1;
    std::int64_t firstPts_ = 0;
    int framesSent_ = 0;
};

}  // namespace

int RunStream(const EngineOptions& options) {
    StatusBoard board(options.statusFile);
    std::optional<SrtListener> listener;
    try {
        // The listener must exist before the Stream, which borrows it.
        listener.emplace(kStreamPort, options.sessionToken);
    } catch (const std::runtime_error& error) {
        // Without the port nothing can stream: the error is written and the engine returns 1 at
        // once, without waiting for a stop.
        board.WriteFinal("error", error.what());
        return kPortExitCode;
    }
    std::optional<Stream> stream;
    try {
        // If the Stream cannot be built, the engine idles until the stop, with the error left in
        // the status file.
        stream.emplace(options, board, *listener);
    } catch (const std::runtime_error& error) {
        board.WriteFinal("error", error.what());
    }
    // A first write before the watch thread starts its periodic writes.
    board.Write();
    {
        // The scope ends the StopWatch before the stream is torn down. Its destructor tells the
        // thread the loop ended, so a slow teardown cannot cause the forced exit.
        StopWatch stop(board);
        if (stream) {
            stream->Run(stop);
        } else {
            while (!stop.requested()) {
                // Polls the stop every 100 ms.
                std::this_thread::sleep_for(kStatusInterval / 5);
            }
        }
    }
    // The Stream goes first because it holds a reference to the listener.
    stream.reset();
    listener.reset();
    // Written last, once everything has closed.
    board.WriteFinal("stopped", "");
    return 0;
}

}  // namespace oru::engine
