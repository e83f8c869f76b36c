/*
 * Checks the window host's decisions without a window: start address, instance name, arguments and
 * links, pending hand-overs, tray texts, the throttle and the notifications. Most cases are tables
 * of input and expected result. The throttle is driven by a hand-moved clock and hand-run timers,
 * and once by real threads.
 */
#include "internal/ui/host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/api/endpoints_intake.hpp"
#include "internal/maint/maint.hpp"
#include "internal/ui/texts.hpp"
#include "internal/upload/upload.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::ui {
namespace {

// The language is shared by the whole process. Some tests switch to English halfway, so it is put
// back afterwards even when an assertion has failed.
struct InSpanish : ::testing::Test {
  void SetUp() override { SetLanguage("es"); }
  void TearDown() override { SetLanguage("es"); }
};

TEST(HostStart, StartURL) {
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"folders,new", "/?screen=folders&drawer=new"},
      {"folders,", "/?screen=folders"},
      {"folders", "/?screen=folders"},
      {"a b,c&d", "/?screen=a b&drawer=c&d"},  // put in as it stands
  };
  // Empty parts are left out: "folders," gives no drawer, and an empty text gives the plain root.
  for (const auto& c : cases) EXPECT_EQ(startURLFor(c.env), c.want) << c.env;
}

TEST(HostStart, InstanceIDIsOnePerConfigFolder) {
  // Without a folder the name is the bare application id, with no suffix.
  EXPECT_EQ(instanceIDFor(""), std::string(kAppID));
  // The first 8 hex digits of SHA-1("abc") and of SHA-1 of a 64-byte text,
  // which takes a second block.
  EXPECT_EQ(instanceIDFor("abc"), std::string(kAppID) + ".a9993e36");
  EXPECT_EQ(instanceIDFor(std::string(64, 'a')), std::string(kAppID) + ".0098ba82");
  EXPECT_NE(instanceIDFor("/home/a/one"), instanceIDFor("/home/a/two"));
}

TEST(HostStart, FilesInKeepsAbsoluteExistingFilesInOrder) {
  const ::tarnel::testing::TempDir dir("tarnel-host-files");
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "a.pdf") << "x";
  std::ofstream(dir / "b.pdf") << "y";
  std::string a = dir.Utf8("a.pdf"), b = dir.Utf8("b.pdf");
  // Each entry but two fails one condition: a plain word, a relative name, a folder, a missing
  // file, an empty text and a link. The two kept files are given as b then a, so a sorted result
  // would fail.
  std::vector<std::string> args = {
      "/usr/bin/tarnel-local",        "run", "b.pdf", dir.Utf8("sub"), b, dir.Utf8("missing.pdf"), "", a,
      "morviktarnel://connect?code=1"};
  // The program path itself is an existing file: the hand-over skips it.
  auto got = filesIn(std::vector<std::string>(args.begin() + 1, args.end()));
  EXPECT_EQ(got, (std::vector<std::string>{b, a}));
}

TEST(HostLinks, WhatEachLinkAsks) {
  using K = LinkAction::Kind;
  struct Case {
    const char* text;
    bool ui_ready;
    K want;
  } cases[] = {
      {"morviktarnel://connect?code=ABCD-1234", true, K::Connect},
      {"  MORVIKTARNEL://connect?code=X  ", false, K::Connect},  // pairing needs no UI object yet
      {"morviktarnel://edit?ref=7&tarnel=https://t.example&tenant=acme", true, K::Edit},
      {"morviktarnel://edit?ref=7&tarnel=https://t.example&tenant=acme", false, K::Ignore},
      {"morviktarnel://edit?ref=7&tarnel=https://t.example", true, K::EditIncomplete},
      {"morviktarnel://edit?ref=7&tenant=acme", true, K::EditIncomplete},
      {"morviktarnel://edit?tarnel=https://t.example&tenant=acme", true, K::Ignore},  // no ref
      {"morviktarnel://other?code=1", true, K::Ignore},
      {"https://connect?code=1", true, K::Ignore},
      {"not a link", true, K::Ignore},
  };
  // The same complete edit link appears with the UI ready and not ready: it is ignored without
  // one, while a connect link is accepted either way.
  for (const auto& c : cases) EXPECT_EQ(linkAction(c.text, c.ui_ready).What, c.want) << c.text;
  auto a = linkAction("morviktarnel://connect?code=ABCD-1234", true);
  EXPECT_EQ(a.Link.Code, "ABCD-1234");
  // Raw keeps the text of the link beside the parsed code.
  EXPECT_EQ(a.Link.Raw, "morviktarnel://connect?code=ABCD-1234");
}

TEST(HostPending, LaterLinkWinsAndTakingClears) {
  Pending p;
  EXPECT_FALSE(p.takeLink());
  p.setLink({.Action = "connect", .Code = "one"});
  // Links replace each other, so only "two" is left to take; the files below add up instead.
  p.setLink({.Action = "connect", .Code = "two"});
  auto link = p.takeLink();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Code, "two");
  EXPECT_FALSE(p.takeLink());

  // The result tells whether there was anything to offer, and callers skip the event on false.
  EXPECT_FALSE(p.offer({}));
  EXPECT_TRUE(p.offer({"/a"}));
  // Added to the batch before, not put in its place; one take returns all three in order and
  // leaves the list empty.
  EXPECT_TRUE(p.offer({"/b", "/c"}));
  EXPECT_EQ(p.takeFiles(), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_TRUE(p.takeFiles().empty());
}

TEST_F(InSpanish, TrayStatusLine) {
  agent::Snapshot online;
  online.Connection = "online";
  online.Account = agent::AccountView{.TenantName = "Acme"};
  agent::Snapshot paused = online;
  paused.PausedLocal = true;
  agent::Snapshot none;
  none.Connection = "not_paired";

  svc::State absent{.Installed = false};
  svc::State stopped{.Installed = true, .Running = false};
  svc::State running{.Installed = true, .Running = true};
  svc::State paired = running;
  svcstatus::Status st;
  st.Paired = true;
  st.Workspace = "Taller";
  paired.Status = st;
  svc::State unnamed = running;
  // Only the name is cleared, so unnamed is paired without a workspace and must read the same as a
  // running service with no status.
  st.Workspace.clear();
  unnamed.Status = st;

  struct Case {
    const svc::State& s;
    const agent::Snapshot& snap;
    const char* want;
  } cases[] = {
      {running, online, "Acme · Conectado"},   {absent, paused, "Acme · Conectado · En pausa"},
      {absent, none, "Sin conectar"},          {stopped, none, "Servicio parado"},
      {paired, none, "Servicio · Taller"},     {unnamed, none, "Servicio funcionando"},
      {running, none, "Servicio funcionando"},
  };
  // The rows fix the precedence: an account in the snapshot decides the line even with no service
  // installed. The service is described only when the snapshot has no account.
  for (const auto& c : cases) EXPECT_EQ(trayStatus(c.s, c.snap), c.want);
  SetLanguage("en");
  // The same state in the other language: the text is chosen at the call, while the workspace name
  // stays untranslated.
  EXPECT_EQ(trayStatus(paired, none), "Service · Taller");
}

TEST_F(InSpanish, TrayCounts) {
  agent::Snapshot snap;
  // With no counts in the snapshot the line still shows zeros.
  EXPECT_EQ(trayCounts(snap), "En cola: 0 · Hoy: 0 enviados · 0 rechazados");
  // The queue adds up all but done: 1 + 2 + 3 + 4 + 5 = 15. The 100 is large so that counting it
  // by mistake would show.
  snap.Queue = std::map<std::string, int64_t>{{"queued", 1},   {"sending", 2}, {"error", 3},
                                              {"settling", 4}, {"seen", 5},    {"done", 100}};
  // Sent is done, received and processing: 1 + 2 + 3 = 6. Rejected is shown apart as 7, and the 50
  // under error is in neither number.
  snap.Today = std::map<std::string, int64_t>{
      {"done", 1}, {"received", 2}, {"processing", 3}, {"rejected", 7}, {"error", 50}};
  EXPECT_EQ(trayCounts(snap), "En cola: 15 · Hoy: 6 enviados · 7 rechazados");
}

// A scheduler the test runs by hand, with a clock it moves.
struct ThrottleRig {
  FakeClock clock{SysTime{} + std::chrono::hours(1)};
  int sent = 0;
  // Holds the state at the last send; -1 means nothing was sent.
  int final_seen = -1;
  int state = 0;
  std::vector<std::pair<Duration, std::function<void()>>> timers;
  // Declared last, because it is built on the clock and its callbacks use the members above.
  Throttle t{clock, std::chrono::milliseconds(150), [this] { ++sent, final_seen = state; },
             [this](Duration d, std::function<void()> fn) { timers.emplace_back(d, std::move(fn)); }};
  // Takes the list out before running it, so a timer added by a callback goes to the new list and
  // does not disturb the loop. The clock moves by each delay first, as if the wait had really
  // passed.
  void fire() {
    auto ts = std::exchange(timers, {});
    for (auto& [d, fn] : ts) {
      clock.Advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
      fn();
    }
  }
};

TEST(HostThrottle, BurstGivesTwoSendsTheLastWithTheFinalState) {
  ThrottleRig r;
  // Changes fall at 0, 10, … 90 ms. The first is sent at once; the one at 10 ms sets a timer for
  // the 150 - 10 = 140 ms left, and the other eight find it waiting.
  for (int i = 1; i <= 10; ++i) {
    r.state = i;
    r.t.changed();
    r.clock.Advance(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r.sent, 1);
  ASSERT_EQ(r.timers.size(), 1u);  // one trailing send, however many changes fell inside
  EXPECT_EQ(r.timers[0].first, std::chrono::milliseconds(140));  // set by the first change dropped
  r.fire();
  EXPECT_EQ(r.sent, 2);
  // The send reads the state when it runs, so it reports 10 and not the 2 that set the timer.
  EXPECT_EQ(r.final_seen, 10);
}

TEST(HostThrottle, ChangesFarApartAreEachSentAtOnce) {
  ThrottleRig r;
  r.t.changed();
  // Exactly one period later counts as far enough apart, so the second change needs no timer.
  r.clock.Advance(std::chrono::milliseconds(150));
  r.t.changed();
  EXPECT_EQ(r.sent, 2);
  EXPECT_TRUE(r.timers.empty());
  // The trailing send opens a window of its own.
  r.clock.Advance(std::chrono::milliseconds(100));
  // This change comes at 250 ms, inside the period begun at 150, and waits 50 ms. It is sent at
  // 300, so the change at 400 is again too early: three sends and one timer waiting.
  r.t.changed();
  r.fire();
  r.clock.Advance(std::chrono::milliseconds(100));
  r.t.changed();
  EXPECT_EQ(r.sent, 3);
  EXPECT_EQ(r.timers.size(), 1u);
}

TEST(HostThrottle, RealTimerSendsTheTrailingState) {
  std::atomic<int> sent{0};
  std::atomic<bool> last_changed{false}, sent_after_last{false};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  {
    Throttle t(
        SystemClock(), std::chrono::milliseconds(150),
        [&] {
          ++sent;
          if (last_changed) sent_after_last = true;
        },
        [&](Duration d, std::function<void()> fn) {
          threads.emplace_back([d, fn = std::move(fn)] {
            std::this_thread::sleep_for(d);
            fn();
          });
        });
    for (int i = 0; i < 10; ++i) {
      // Set before the call, so the last change is covered whether it is sent at once or by the
      // timer.
      if (i == 9) last_changed = true;
      t.changed();
      // Counted from the start and not from the previous turn, so small delays do not add up.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (i + 1)));
    }
    // Joined inside the block, because the threads call into t, which is destroyed at its end.
    for (auto& th : threads) th.join();
  }
  // On time, the first change at once and the last one after the period; a
  // loaded machine stretches the changes over more periods, never more sends
  // than one a period besides the first.
  auto periods = (std::chrono::steady_clock::now() - start) / std::chrono::milliseconds(150);
  EXPECT_TRUE(sent_after_last) << "the last state was never sent";
  EXPECT_GE(sent.load(), 2);
  // The division drops the remainder: a run of 160 ms has one full period and allows 2 sends, one
  // of 310 ms has two and allows 3.
  EXPECT_LE(sent.load(), 1 + periods);
}

TEST_F(InSpanish, NotificationTable) {
  api::Job manual_done{.Status = "done", .FileName = "f.pdf", .Source = "manual", .Message = "OK"};
  api::Job manual_err{.Status = "rejected", .FileName = "f.pdf", .Source = "manual"};
  api::Job folder_done{.Status = "done", .FileName = "f.pdf", .Source = "folder"};
  api::Job manual_open{.Status = "processing", .FileName = "f.pdf", .Source = "manual"};

  upload::Event first_fail{.Outcome = "error", .Error = "timeout"};
  first_fail.Item.Path = "/data/in/a.pdf";
  first_fail.Item.Attempts = 1;
  // The same failure on a second attempt gives no note, so a file that keeps failing is announced
  // once.
  upload::Event retry_fail = first_fail;
  retry_fail.Item.Attempts = 2;
  upload::Event rejected{.Outcome = "rejected"};
  // A Windows path on purpose: the note must show b.pdf here too, where the backslash is not the
  // system's separator.
  rejected.Item.Path = "C:\\in\\b.pdf";
  rejected.Job = api::Job{.Error = std::string("too big")};
  upload::Event sent{.Outcome = "sent"};

  // With no document name the note uses a general wording, which also differs by language.
  maint::HeldJobView held{.Label = "Oficina", .Document = ""};
  std::tm tm{};
  // Months count from 0, so 2 is March, and -1 lets mktime work out summer time. The time is built
  // as local time, so the note reads 05/03 09:07 in any time zone.
  tm.tm_year = 2026 - 1900, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 9, tm.tm_min = 7, tm.tm_isdst = -1;
  held.Submitted = std::chrono::system_clock::from_time_t(std::mktime(&tm));

  struct Case {
    const char* kind;
    std::any payload;
    std::optional<Note> want;
  } cases[] = {
      {"intake", manual_done, Note{"«f.pdf» entregado: OK", ""}},
      {"intake", manual_err, Note{"«f.pdf» no se ha podido entregar: ", ""}},
      {"intake", folder_done, std::nullopt},
      {"intake", manual_open, std::nullopt},
      {"upload", first_fail, Note{"«a.pdf» no se ha podido enviar", "timeout"}},
      {"upload", retry_fail, std::nullopt},
      {"upload", rejected, Note{"«b.pdf» no se ha admitido", "too big"}},
      {"upload", sent, std::nullopt},
      {"upload", std::string("sent"), std::nullopt},  // a payload of another type
      {"held-job", held,
       Note{"Tu documento no ha salido",
            "«Un documento» no ha salido por «Oficina»: la impresora no responde (desde 05/03 09:07)."}},
      {"disconnected", {}, Note{"El Tarnel ha desconectado este equipo", ""}},
      {"print-job", {}, std::nullopt},
  };
  // An empty result means no notification. It is expected for jobs from a folder, jobs still open,
  // and a payload whose type does not fit the event.
  for (const auto& c : cases) EXPECT_EQ(noteFor(c.kind, c.payload), c.want) << c.kind;

  SetLanguage("en");
  auto en = noteFor("held-job", held);
  ASSERT_TRUE(en);
  EXPECT_NE(en->Body.find("“A document”"), std::string::npos);
}

TEST(HostNotify, RecordingNotifierGetsOneNoteWithAnID) {
  struct Recorder : Notifier {
    std::vector<std::pair<std::string, Note>> got;
    void Show(const std::string& id, const Note& n) override { got.emplace_back(id, n); }
  } rec;
  // Without a notifier the call does nothing, even for an event that has a note.
  notify(nullptr, "disconnected", {});
  notify(&rec, "print-job", {});
  notify(&rec, "disconnected", {});
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_TRUE(rec.got[0].first.starts_with("tarnel-local-"));
  // More than 15 characters must follow the prefix; the exact id is not fixed by the test.
  EXPECT_GT(rec.got[0].first.size(), std::string("tarnel-local-").size() + 15);
}

}  // namespace
}  // namespace tarnel::ui
