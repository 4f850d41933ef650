#include "app/speech/speech.h"

#include <sys/wait.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "app/process/child_process.h"
#include "common/utf8.h"

namespace kelmi::app {
namespace {

constexpr const char* kBackend = "spd-say";

// The first `max_chars` scalar values of `text`, as bytes. A byte that does not start a
// well-formed sequence counts as one character of its own.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < max_chars && pos < text.size(); ++count) {
        pos += utf8_next(text, pos, Utf8Errors::each_byte).length;
    }
    return text.substr(0, pos);
}

// Hands the reply on; a failure of the receiver stays there (these run from GLib's callbacks,
// and the queue must go on whatever the receiver did).
void answer(const ReplyTo& reply, Reply value) noexcept {
    try {
        reply(std::move(value));
    } catch (...) {
    }
}

// Cancels whatever spd-say is saying; `then` runs once that run has ended, or once it has had
// `limit` (its outcome does not matter, and a start failure neither).
void cancel_speech(std::chrono::milliseconds limit, std::function<void()> then) {
    auto started = child::start_watched({kBackend, "-C"}, child::Streams::inherit, limit,
                                        [then](std::optional<int>) { then(); });
    if (!started) then();
}

// tts_speak and tts_stop one at a time, in the order they were called: a job starts once the
// one before it has called its `done`, or has dropped it uncalled. Process-wide and never
// destroyed, since GLib's sources may still hold its jobs when the program ends.
class SpeechQueue {
public:
    // Lets the next job start, once: when called, or when its last copy goes uncalled (the job,
    // or a callback of it before the call, threw or was dropped), so that one failed job does not
    // hold up every later one.
    class Done {
    public:
        void operator()() const { finish_->once(); }

    private:
        friend class SpeechQueue;
        struct Finish {
            explicit Finish(SpeechQueue& queue) : queue(queue) {}
            Finish(const Finish&) = delete;
            Finish& operator=(const Finish&) = delete;
            ~Finish() { once(); }
            void once() noexcept {
                if (std::exchange(called, true)) return;
                queue.busy_ = false;
                queue.run();
            }
            SpeechQueue& queue;
            bool called = false;
        };
        explicit Done(SpeechQueue& queue) : finish_(std::make_shared<Finish>(queue)) {}
        std::shared_ptr<Finish> finish_;
    };
    using Job = std::function<void(Done done)>;

    static SpeechQueue& instance() {
        static auto* const queue = new SpeechQueue;
        return *queue;
    }

    void push(Job job) {
        jobs_.push_back(std::move(job));
        run();
    }

private:
    // A loop, not a recursion: jobs that finish at once (nothing to run) do not pile up frames.
    // It also runs from a Done that goes uncalled, inside a destructor: nothing escapes it.
    void run() noexcept {
        if (in_loop_) return;
        in_loop_ = true;
        while (!busy_ && !jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            try {
                Done done(*this);
                busy_ = true;
                job(std::move(done));
            } catch (...) {
                // The job is dropped with its reply (a responder that goes unanswered rejects the
                // call by itself); the next one starts once every copy of its `done` has gone.
            }
        }
        in_loop_ = false;
    }

    std::deque<Job> jobs_;
    bool busy_ = false;
    bool in_loop_ = false;
};

std::int32_t saturating_int32(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

}  // namespace

void find_speech_backend(std::function<void(std::optional<std::string>)> found) {
    auto started = child::start_watched(
        {"which", kBackend}, child::Streams::discard_output, kProbeLimit, [found](std::optional<int> status) {
            const bool there = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
            found(there ? std::optional<std::string>(kBackend) : std::nullopt);
        });
    if (!started) found(std::nullopt);
}

struct SpeechAvailability::State {
    bool probed = false;
    bool available = false;
    bool probing = false;
    std::vector<std::function<void(bool)>> waiting;
};

SpeechAvailability::SpeechAvailability() : state_(std::make_shared<State>()) {}

void SpeechAvailability::available(std::function<void(bool)> then) {
    if (state_->probed) return then(state_->available);
    state_->waiting.push_back(std::move(then));
    if (state_->probing) return;
    state_->probing = true;
    find_speech_backend([state = state_](std::optional<std::string> backend) {
        state->available = backend.has_value();
        state->probed = true;
        state->probing = false;
        for (auto& waiting : std::exchange(state->waiting, {})) {
            try {
                waiting(state->available);
            } catch (...) {
                // One receiver's failure is its own; the others still get the answer.
            }
        }
    });
}

std::string speech_rate_arg(float rate) {
    float clamped = rate;  // a NaN stays NaN, and ends as 0 below
    if (clamped < 0.1f) clamped = 0.1f;
    if (clamped > 2.0f) clamped = 2.0f;
    const float scaled = (clamped - 1.0f) * 100.0f;
    std::int32_t value = saturating_int32(std::round(scaled));
    if (value < -100) value = -100;
    if (value > 100) value = 100;
    return std::to_string(value);
}

std::string speech_lang_arg(std::string_view lang) {
    return std::string(lang.substr(0, lang.find_first_of("-_")));
}

void tts_available(ReplyTo reply) {
    static auto* const process_wide = new SpeechAvailability;
    process_wide->available([reply = std::move(reply)](bool there) { answer(reply, nlohmann::json(there)); });
}

std::chrono::milliseconds speech_cancel_limit() {
    static const std::chrono::milliseconds limit = [] {
        const char* value = std::getenv("KELMI_TEST_SPEECH_CANCEL_MS");
        if (value == nullptr) return kCancelLimit;
        const std::string_view text(value);
        std::int32_t ms = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
        if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) return kCancelLimit;
        return std::chrono::milliseconds(ms);
    }();
    return limit;
}

void tts_stop(ReplyTo reply, std::chrono::milliseconds cancel_limit) {
    SpeechQueue::instance().push([reply = std::move(reply), cancel_limit](SpeechQueue::Done done) {
        find_speech_backend([reply, done, cancel_limit](std::optional<std::string> backend) {
            auto finish = [reply, done] {
                answer(reply, nlohmann::json(nullptr));
                done();
            };
            if (backend) {
                cancel_speech(cancel_limit, finish);
            } else {
                finish();
            }
        });
    });
}

void tts_speak(std::string_view text, const std::optional<std::string>& lang, float rate, ReplyTo reply,
               std::chrono::milliseconds cancel_limit) {
    // Only what can be spoken is kept for later; the call's own text is gone once it returns.
    struct Speech {
        std::string text;
        std::optional<std::string> lang;
        float rate;
        ReplyTo reply;
    };
    auto speech = std::make_shared<Speech>(
        Speech{std::string(first_chars(text, SPEECH_MAX_CHARS)), lang, rate, std::move(reply)});
    SpeechQueue::instance().push([speech, cancel_limit](SpeechQueue::Done done) {
        find_speech_backend([speech, done, cancel_limit](std::optional<std::string> backend) {
            if (!backend) {
                answer(speech->reply, make_err("no tts backend"));
                return done();
            }
            if (is_blank_utf8(speech->text)) {
                answer(speech->reply, nlohmann::json(nullptr));
                return done();
            }
            cancel_speech(cancel_limit, [speech, done] {
                std::vector<std::string> argv{kBackend, "-r", speech_rate_arg(speech->rate)};
                if (speech->lang) {
                    argv.emplace_back("-l");
                    argv.push_back(speech_lang_arg(*speech->lang));
                }
                // spd-say reads its options with getopt_long, which takes an option from anywhere
                // in the arguments: "--" keeps a text that begins with "-" a text to say.
                argv.emplace_back("--");
                argv.push_back(speech->text);
                auto started = child::start_reaped(argv, child::Streams::discard_output);
                if (started) {
                    answer(speech->reply, nlohmann::json(nullptr));
                } else {
                    answer(speech->reply, Err(std::move(started).error()));
                }
                done();
            });
        });
    });
}

}  // namespace kelmi::app
