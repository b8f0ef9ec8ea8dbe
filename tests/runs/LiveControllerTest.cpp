// The live controller: its sources' titles, how it starts and fails, which frames it analyses and
// how it numbers and times them (frames handed to its feed at chosen moments), and how a session
// ends as a saved service or as nothing at all.

#include "runs/LiveController.h"

#include "engine/FaceEngine.h"
#include "engine/OneDnnRuntime.h"
#include "library/Library.h"
#include "recognition/Enroller.h"
#include "runs/FrameSource.h"
#include "runs/ProcessError.h"
#include "support/LiveStreams.h"
#include "support/LocalHttpServer.h"
#include "support/ModelCache.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

using namespace tallymere;
using tallymere::testing::sharedFaces;
using tallymere::testing::TempDir;
namespace fs = std::filesystem;
using Kind = LiveController::State::Kind;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

TEST(LiveSourceKind, TitleIsTheHostOrTheFileName) {
    const std::map<std::string, std::string> titles{
        {"https://stream.example.org/live/index.m3u8", "stream.example.org"},
        {"http://user:secret@church.example.com:8080/hls/main.m3u8?token=1", "church.example.com"},
        {"rtsp://192.168.1.20:554/stream1", "192.168.1.20"},
        {"http://[::1]:8000/a.m3u8", "::1"},
        {"http://st%C3%A9phane.example/x.m3u8", "st%C3%A9phane.example"}, // kept encoded
        {"file:///srv/recordings/Sunday%20service.mp4", "Sunday service.mp4"},
        {"file:///srv/recordings/", "recordings"},
        {"file:/srv/evening.mov", "evening.mov"},
    };
    for (const auto& [url, title] : titles)
        EXPECT_EQ(LiveSourceKind::stream(url).title(), title) << url;
    EXPECT_EQ(LiveSourceKind::camera("usb-0000:00:14.0-1", "HD Webcam C920").title(),
              "HD Webcam C920");

    EXPECT_EQ(LiveSourceKind::stream("a"), LiveSourceKind::stream("a"));
    EXPECT_NE(LiveSourceKind::stream("a"), LiveSourceKind::camera("a", "a"));
    const std::unordered_set<LiveSourceKind> set{
        LiveSourceKind::stream("a"), LiveSourceKind::stream("a"), LiveSourceKind::camera("a", "b")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(LiveSourceKind, EachFrontEndsStreamAddresses) {
    constexpr auto window = StreamAddressRule::window, tool = StreamAddressRule::commandLine;
    for (const char* url : {"https://example.org/live.m3u8", "http://10.0.0.2:8080/feed",
                            "file:///home/op/service.mp4"}) {
        EXPECT_TRUE(isStreamAddress(url, window)) << url;
        EXPECT_TRUE(isStreamAddress(url, tool)) << url;
    }
    // RTSP cameras are the tool's; a typed address with a space is a typing slip.
    EXPECT_FALSE(isStreamAddress("rtsp://10.0.0.2/stream", window));
    EXPECT_TRUE(isStreamAddress("rtsp://10.0.0.2/stream", tool));
    EXPECT_FALSE(isStreamAddress("https://exa mple.org/x", window));
    EXPECT_TRUE(isStreamAddress("file:/srv/evening.mov", tool));
    for (const char* text : {"", "example.org/live.m3u8", "/srv/a.mp4", "https:", "://x"}) {
        EXPECT_FALSE(isStreamAddress(text, window)) << text;
        EXPECT_FALSE(isStreamAddress(text, tool)) << text;
    }
}

// ---- With the shared test models and faces

FaceEngine& engine() {
    static FaceEngine shared(
        tallymere::testing::convertedSharedModels("scrfd_2.5g_kps.onnx", "640,1280"));
    return shared;
}

// Lin-Manuel Miranda and Barack Obama enrolled from their photos in a library of the test's own.
struct Enrolled {
    TempDir dir;
    Library library{dir / "library"};
    std::vector<Member> members;
    std::string miranda;

    Enrolled() {
        for (const std::string name : {"Lin-Manuel Miranda", "Barack Obama"}) {
            std::vector<fs::path> photos;
            for (const auto& f : fs::directory_iterator(sharedFaces() / "people" / name))
                photos.push_back(f.path());
            std::sort(photos.begin(), photos.end());
            Member m;
            m.id = library.nextMemberID(members);
            m.name = name;
            m.photos = library.importPhotos(photos, m.id);
            m = Enroller(engine(), library).check(std::move(m));
            if (name == "Lin-Manuel Miranda") miranda = m.id;
            members.push_back(std::move(m));
        }
        library.saveMembers(members);
    }
};

// The application model's part, as a test controls it.
struct TestHost final : LiveHost {
    explicit TestHost(Enrolled& e) : enrolled(e) {}

    Enrolled& enrolled;
    FaceEngine* loaded = &::engine();
    std::optional<std::string> error;
    bool loading = false;
    std::vector<Member> memberList = enrolled.members;
    std::vector<Service> finished;

    FaceEngine* engine() override { return loaded; }
    std::optional<std::string> engineError() override { return error; }
    bool engineLoading() override { return loading; }
    std::vector<Member> members() override { return memberList; }
    Library& library() override { return enrolled.library; }
    void liveFinished(const Service& service) override { finished.push_back(service); }
};

// Frames of the shared recording, one a second: 0 s to 9 s. Lin-Manuel Miranda faces the camera
// from about 3 s to 7 s.
const std::vector<SharedFrame>& recordingFrames() {
    static const std::vector<SharedFrame> frames = [] {
        std::vector<SharedFrame> out;
        auto source = FrameSource::open({tallymere::testing::sharedRecording().string()}, 1.0);
        while (auto frame = source.next())
            out.push_back(std::make_shared<const BGRAImage>(std::move(frame->image)));
        return out;
    }();
    return frames;
}

// Never plays: whatever the controller analyses is what the test hands to its feed.
const std::string silentStream = "file:///nonexistent/never-plays.mp4";

class LiveControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TALLYMERE_REQUIRE_SHARED();
        static Enrolled shared;
        enrolled = &shared;
        host = std::make_unique<TestHost>(shared);
    }

    std::shared_ptr<LiveController> make(LiveSourceKind source) {
        return LiveController::create(std::move(source), enrolled->library.newServiceID(),
                                      loop.executor());
    }

    bool runUntil(const std::function<bool()>& until, std::chrono::duration<double> limit = 60s) {
        return loop.runUntil(until, limit);
    }
    void runFor(std::chrono::duration<double> span) {
        loop.runUntil([] { return false; }, span);
    }

    std::vector<fs::path> serviceEntries() const {
        std::vector<fs::path> entries;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(enrolled->library.servicesDir(), ec))
            entries.push_back(e.path());
        return entries;
    }

    TaskLoop loop;
    Enrolled* enrolled = nullptr;
    std::unique_ptr<TestHost> host;
};

TEST_F(LiveControllerTest, StartFailsWithTheReason) {
    host->loaded = nullptr;
    host->error = "Face models not found in /opt/models";
    auto live = make(LiveSourceKind::stream(silentStream));
    live->start(*host);
    EXPECT_EQ(live->state(), LiveController::State::failed("Face models not found in /opt/models"));

    host->error.reset();
    live = make(LiveSourceKind::stream(silentStream));
    live->start(*host);
    EXPECT_EQ(live->state(), LiveController::State::failed("Face models unavailable"));

    host->loaded = &engine();
    host->memberList.clear();
    live = make(LiveSourceKind::stream(silentStream));
    live->start(*host);
    EXPECT_EQ(live->state(), LiveController::State::failed(ProcessError::noMembers().what()));
    host->memberList = enrolled->members;

    live = make(LiveSourceKind::camera("usb-0000:00:14.0-9", "Door camera"));
    live->start(*host);
    EXPECT_EQ(live->state(), LiveController::State::failed("Camera unavailable"));
    // Failed after its session was made, before any picture: finishing it saves nothing (a
    // register of everyone absent) and keeps the reason.
    bool finished = false;
    live->finish(*host, "Door", [&] { finished = true; });
    ASSERT_TRUE(runUntil([&] { return finished; }));
    EXPECT_EQ(live->state(), LiveController::State::failed("Camera unavailable"));
    EXPECT_TRUE(host->finished.empty());
}

TEST_F(LiveControllerTest, WaitsForTheEngineWhileItLoads) {
    host->loaded = nullptr;
    host->loading = true;
    auto live = make(LiveSourceKind::stream(silentStream));
    live->start(*host);
    runFor(500ms);
    EXPECT_EQ(live->state().kind, Kind::starting);
    host->loaded = &engine();
    host->loading = false;
    EXPECT_TRUE(runUntil([&] { return live->state().kind == Kind::running; }, 2s));
}

TEST_F(LiveControllerTest, AnalysesOneFrameAtATimeAndRefreshesPresenceAtMostOnceASecond) {
    const auto& frames = recordingFrames();
    ASSERT_GE(frames.size(), 8u);
    auto live = make(LiveSourceKind::stream(silentStream));
    live->start(*host);
    ASSERT_EQ(live->state().kind, Kind::running);
    const auto capturing = Clock::now();
    EXPECT_EQ(live->lastPresence(), std::nullopt);

    runFor(300ms);
    // Handed over while the first frame is in analysis, the next two are dropped.
    live->feed().deliver(frames[4]);
    const double deliveredAt = std::chrono::duration<double>(Clock::now() - capturing).count();
    live->feed().deliver(frames[5]);
    std::thread([&] { live->feed().deliver(frames[6]); }).join();
    ASSERT_TRUE(runUntil([&] { return !live->analysing(); }));

    EXPECT_EQ(live->frameCount(), 1);
    ASSERT_NE(live->session(), nullptr);
    EXPECT_EQ(live->session()->frames(), 1);
    // The first frame is number 0, timed from the start of capture.
    EXPECT_NEAR(live->session()->lastT(), deliveredAt, 0.25);
    ASSERT_FALSE(live->session()->tracker().tracks().empty());
    for (const auto& track : live->session()->tracker().tracks())
        EXPECT_EQ(track->frames, std::set<int>{0});
    EXPECT_FALSE(live->faces().empty());
    EXPECT_EQ(live->frameSize(), (LiveController::Size{640, 360}));
    // Presence is refreshed on the first analysed frame.
    EXPECT_TRUE(live->lastPresence().has_value());
    // The first rate is 0.2 of the reciprocal of the frame's analysis time (at most 100/s).
    EXPECT_GT(live->analysedFPS(), 0.0);
    EXPECT_LE(live->analysedFPS(), 20.0);
    EXPECT_LE(live->analysedFPS(), 0.2 / std::max(live->lastDelay() - 0.05, 0.01) + 1e-9);

    // Frames one after another for a while: every one analysed, presence at most once a second.
    std::vector<Clock::time_point> refreshes{*live->lastPresence()};
    int handed = 1;
    double previousRate = live->analysedFPS();
    const auto until = Clock::now() + 2600ms;
    while (Clock::now() < until) {
        live->feed().deliver(frames[3 + static_cast<std::size_t>(handed) % 5]);
        ++handed;
        ASSERT_TRUE(runUntil([&] { return !live->analysing(); }));
        if (*live->lastPresence() != refreshes.back()) refreshes.push_back(*live->lastPresence());
        // A moving average: the new rate keeps four fifths of the previous one.
        EXPECT_GE(live->analysedFPS(), 0.8 * previousRate - 1e-9);
        previousRate = live->analysedFPS();
    }
    EXPECT_EQ(live->frameCount(), handed);
    EXPECT_EQ(live->session()->frames(), handed);
    EXPECT_GE(refreshes.size(), 2u);
    for (std::size_t i = 1; i < refreshes.size(); ++i)
        EXPECT_GT(refreshes[i] - refreshes[i - 1], 1s);
    EXPECT_TRUE(
        std::any_of(live->presence().begin(), live->presence().end(),
                    [&](const LivePresence& p) { return p.memberID == enrolled->miranda; }));
}

TEST_F(LiveControllerTest, StopAndSaveStoresADoneServiceFromTheStream) {
    auto live = make(LiveSourceKind::stream(tallymere::testing::sharedRecordingUrl()));
    live->setLabel("Evening service");
    live->start(*host);
    ASSERT_EQ(live->state().kind, Kind::running);
    EXPECT_TRUE(runUntil([&] { return live->feed().streamEnded(); }, 40s));
    runFor(1s);
    EXPECT_GE(live->elapsed(), 9.0);
    const int analysed = live->frameCount();
    EXPECT_GT(analysed, 0);

    bool finished = false;
    live->finish(*host, live->label(), [&] { finished = true; });
    EXPECT_EQ(live->state().kind, Kind::finishing);
    ASSERT_TRUE(runUntil([&] { return finished; }));
    EXPECT_EQ(live->state().kind, Kind::idle);

    ASSERT_EQ(host->finished.size(), 1u);
    const Service& service = host->finished[0];
    EXPECT_EQ(service.id, live->serviceID());
    EXPECT_EQ(service.label, "Evening service");
    EXPECT_EQ(service.liveSource, "stage_clip.mp4");
    EXPECT_TRUE(service.sourcePaths.empty());
    EXPECT_EQ(service.status, ServiceStatus::done);
    EXPECT_EQ(service.message, "Finished");
    EXPECT_EQ(service.progress, 1.0);
    EXPECT_EQ(service.mode, ProcessSettings::Mode::standard);
    ASSERT_TRUE(service.results.has_value());
    EXPECT_EQ(service.results->framesAnalysed, analysed);
    EXPECT_GT(service.results->durationSeconds, 9.0);
    const auto& members = service.results->members;
    const auto miranda = std::find_if(members.begin(), members.end(), [&](const MemberResult& r) {
        return r.memberID == enrolled->miranda;
    });
    ASSERT_NE(miranda, members.end());
    EXPECT_TRUE(miranda->present);

    const auto stored = enrolled->library.loadServices();
    const auto found = std::find_if(stored.begin(), stored.end(),
                                    [&](const Service& s) { return s.id == service.id; });
    ASSERT_NE(found, stored.end());
    EXPECT_EQ(found->liveSource, "stage_clip.mp4");
    EXPECT_EQ(found->status, ServiceStatus::done);
    enrolled->library.deleteService(service.id);
}

TEST_F(LiveControllerTest, DiscardWritesNothing) {
    const auto& frames = recordingFrames();
    const auto before = serviceEntries();
    {
        auto live = make(LiveSourceKind::stream(silentStream));
        live->start(*host);
        live->feed().deliver(frames[4]);
        ASSERT_TRUE(runUntil([&] { return !live->analysing(); }));
        live->discard();
        EXPECT_EQ(live->state().kind, Kind::idle);
        live->feed().deliver(frames[5]); // after a discard nothing is analysed
        runFor(300ms);
        EXPECT_EQ(live->frameCount(), 1);
    }
    {
        // Discarded while its finish is under way: what the finish wrote goes too.
        auto live = make(LiveSourceKind::stream(silentStream));
        live->start(*host);
        live->feed().deliver(frames[4]);
        ASSERT_TRUE(runUntil([&] { return !live->analysing(); }));
        live->finish(*host, "Live");
        live->discard();
        runFor(1s);
    }
    {
        // Or let go before its finish has ended.
        auto live = make(LiveSourceKind::stream(silentStream));
        live->start(*host);
        live->feed().deliver(frames[4]);
        ASSERT_TRUE(runUntil([&] { return !live->analysing(); }));
        live->finish(*host, "Live");
        live->discard();
    }
    EXPECT_TRUE(host->finished.empty());
    EXPECT_EQ(serviceEntries(), before);
}

// A recogniser still waiting for its 8-bit scales measures them on the members' accepted photos
// before the session analyses its first frame, and the session then embeds in 8 bits.
TEST_F(LiveControllerTest, AWaitingRecogniserMeasuresItsScalesBeforeTheFirstFrame) {
    if (!oneDnnHasInt8()) GTEST_SKIP() << "this processor has no 8-bit dot-product instructions";
    TempDir dir;
    fs::copy(::engine().modelsDir(), dir / "models");
    setenv("TALLYMERE_PRECISION", "int8", 1);
    FaceEngine own(dir / "models");
    unsetenv("TALLYMERE_PRECISION");
    ASSERT_TRUE(own.wantsRecognizerScales());
    host->loaded = &own;
    // Besides the enrolled members, the people folder's photos accepted under three more: 30
    // faces, enough for scales.
    std::vector<fs::path> photos;
    for (const auto& entry : fs::recursive_directory_iterator(sharedFaces() / "people"))
        if (entry.is_regular_file()) photos.push_back(entry.path());
    for (int k = 0; k < 3; ++k) {
        Member m;
        m.id = "scales-" + std::to_string(k);
        m.name = m.id;
        m.photos = enrolled->library.importPhotos(photos, m.id);
        for (Photo& photo : m.photos)
            photo.ok = true;
        host->memberList.push_back(std::move(m));
    }

    auto live = make(LiveSourceKind::stream(silentStream));
    live->start(*host);
    live->feed().deliver(recordingFrames()[4]);
    ASSERT_TRUE(runUntil([&] { return live->frameCount() == 1 && !live->analysing(); }));
    EXPECT_EQ(own.recognizerPrecision(), "8-bit integers");
    EXPECT_TRUE(fs::exists(dir / "models" / FaceEngine::scalesFile));
    live->discard();
    for (int k = 0; k < 3; ++k)
        fs::remove_all(enrolled->library.membersDir() / ("scales-" + std::to_string(k)));
}

TEST_F(LiveControllerTest, AFailedFinishSavesNothing) {
    const auto& frames = recordingFrames();
    auto live = make(LiveSourceKind::stream(silentStream));
    live->start(*host);
    live->feed().deliver(frames[4]);
    ASSERT_TRUE(runUntil([&] { return !live->analysing(); }));
    // A file where the service's folder should go.
    fs::create_directories(enrolled->library.servicesDir());
    const fs::path blocker = enrolled->library.serviceDir(live->serviceID());
    std::ofstream(blocker).put('x');
    bool finished = false;
    live->finish(*host, "Live", [&] { finished = true; });
    ASSERT_TRUE(runUntil([&] { return finished; }));
    EXPECT_EQ(live->state().kind, Kind::failed);
    EXPECT_FALSE(live->state().message.empty());
    EXPECT_TRUE(host->finished.empty());
    fs::remove(blocker);
}

TEST_F(LiveControllerTest, AStreamThatNeverPlaysFailsNamingItsSourceAndSavesNothing) {
    TempDir empty;
    tallymere::testing::LocalHttpServer server(empty.path());
    auto live = make(LiveSourceKind::stream(server.url("missing.m3u8")));
    live->start(*host);
    EXPECT_EQ(live->state().kind, Kind::running);
    ASSERT_TRUE(runUntil([&] { return live->state().kind == Kind::failed; }));
    EXPECT_TRUE(live->state().message.starts_with("No picture came from 127.0.0.1: "))
        << live->state().message;
    EXPECT_EQ(live->frameCount(), 0);

    // Stopped before anything arrived, a source that has not ended yet fails too.
    auto silent = make(LiveSourceKind::stream(silentStream));
    silent->start(*host);
    bool finished = false;
    silent->finish(*host, "Live", [&] { finished = true; });
    ASSERT_TRUE(runUntil([&] { return finished; }));
    EXPECT_EQ(silent->state().kind, Kind::failed);
    EXPECT_TRUE(silent->state().message.starts_with("No picture came from "))
        << silent->state().message;
    EXPECT_TRUE(host->finished.empty());
}

} // namespace
