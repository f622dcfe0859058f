// Tests of the Windows platform layer, run under Wine by scripts/windows-platform-test.sh (or on
// Windows). The program is also its own probe: started with "--config <dir>" it runs as the
// agent's service would and leaves marker files in dir; "probe-echo" prints its arguments;
// "probe-sleep" waits a minute.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/platform/platform.h"
#include "common/error.h"

namespace dovretan::agent::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as "", so
// callers can poll for content before the file exists.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and
// another process can read it at once.
void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A fresh directory below the system's temporary directory.
fs::path TempDir() {
  // The random number keeps runs apart. The spaces in the name make the paths built from it need
  // quoting on a command line.
  const fs::path d =
      fs::temp_directory_path() / ("dovretan platform " + std::to_string(std::random_device{}()));
  fs::create_directories(d);
  return d;
}

// Checks cond before looking at the clock, so cond runs at least once even with a limit of zero,
// and false means it failed once more after the limit had passed. With the default 20 seconds and
// 50 ms pauses that is at most about 400 checks.
bool WaitFor(const std::function<bool()>& cond, milliseconds limit = seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// Wine's service host leaves out a few things Windows does; the tests say which when they meet
// them.
bool UnderWine() {
  // Wine exports wine_get_version from its own ntdll.dll; the one of Windows has no such export.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// kUnknown doubles as the answer for "nothing was thrown", so a test that expects a failure
// compares with another code or requires that the result differs from kUnknown. Exceptions other
// than Error pass through and fail the test.
Code CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.code();
  }
  return Code::kUnknown;
}

TEST(WindowsPlatform, ArgumentsSurviveTheCommandLine) {
  struct Case {
    std::string arg, quoted;
  };
  // Backslashes are literal unless a quote follows them. In back\\"quote the two backslashes
  // before the quote are doubled and a fifth escapes the quote; in the path ending in a backslash,
  // that last one is doubled so it does not escape the closing quote. The empty argument needs its
  // pair of quotes, or it would vanish from the line.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"C:\\no\\spaces", "C:\\no\\spaces"},
      {"back\\\\\"quote", "\"back\\\\\\\\\\\"quote\""},
      {"tab\there", "\"tab\there\""},
  };
  std::vector<std::string> args{"probe-echo"};
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArgument(c.arg), c.quoted) << c.arg;
    args.push_back(c.arg);
  }
  // The system's own reading of the line gives every argument back.
  std::string line = "probe.exe";
  // Built from the expected texts, not from QuoteArgument, so the table itself is checked against
  // the system's parser.
  for (const auto& c : cases) line += " " + c.quoted;
  // Widening char by char is enough here because the cases are all ASCII.
  std::wstring wline(line.begin(), line.end());
  int n = 0;
  LPWSTR* argv = ::CommandLineToArgvW(wline.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  // One more than the cases, for the program name in argv[0]; hence the i + 1 below.
  ASSERT_EQ(n, static_cast<int>(cases.size()) + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::wstring w(argv[i + 1]);
    EXPECT_EQ(std::string(w.begin(), w.end()), cases[i].arg) << i;
  }
  ::LocalFree(argv);

  // And a real process started through RunTool reads the same.
  const ToolResult r = RunTool(ExecutablePath(), args, seconds(30));
  EXPECT_FALSE(r.timedOut);
  // 7 is what the probe-echo branch of main returns, so it shows both that this branch ran and
  // that RunTool hands on the exit code.
  EXPECT_EQ(r.exitCode, 7);
  std::string want;
  // Starts at 1 because args[0] is the word that selects the branch, which the probe does not
  // print.
  for (size_t i = 1; i < args.size(); ++i) want += "[" + args[i] + "]\n";
  EXPECT_EQ(r.output, want);
}

TEST(WindowsPlatform, ToolsThatOverrunAreEnded) {
  const auto t0 = std::chrono::steady_clock::now();
  // The probe sleeps for 60 seconds, so returning within the 10 seconds checked below means that
  // RunTool ended the wait itself and did not sit it out.
  const ToolResult r = RunTool(ExecutablePath(), {"probe-sleep"}, milliseconds(500));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(10));
  EXPECT_EQ(CodeOf([] { RunTool("C:\\no\\such\\tool.exe", {}, seconds(5)); }), Code::kNotFound);
}

TEST(WindowsPlatform, HostStatisticsReadTheSystem) {
  auto stats = NewHostStats();
  const auto a = stats->CPU();
  ASSERT_TRUE(a.has_value());
  EXPECT_GT(a->total, 0u);
  // Both figures are running totals, busy being a part of total; a load figure comes from the
  // difference of two readings.
  EXPECT_LE(a->busy, a->total);
  const auto mem = stats->Memory();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  const std::string root = RootVolume();
  // A drive letter, a colon and a backslash, as in C:\.
  EXPECT_EQ(root.size(), 3u);
  EXPECT_EQ(root.substr(1), ":\\");
  const auto used = stats->UsedDiskBytes(root);
  ASSERT_TRUE(used.has_value());
  EXPECT_GT(*used, 0u);
  // A volume that is not there is expected to give an empty result, not an exception.
  EXPECT_FALSE(stats->UsedDiskBytes("Q:\\no\\such\\volume\\").has_value());
  EXPECT_TRUE(stats->Network().has_value());
  EXPECT_TRUE(HostName().has_value());
  std::this_thread::sleep_for(milliseconds(200));
  const auto b = stats->CPU();
  ASSERT_TRUE(b.has_value());
  // The counters must not run backwards. Equality is allowed, so the test does not depend on how
  // finely the system updates them.
  EXPECT_GE(b->total, a->total);
}

// Windows lets the file of a running program be renamed but not overwritten or deleted. The swap
// is therefore tried on a program that is really running.
TEST(WindowsPlatform, TheExecutableSwapKeepsABackup) {
  const fs::path d = TempDir();
  const fs::path current = d / "agent.exe", next = d / "agent-new.exe",
                 backup = d / "agent.exe.prev";
  // The running program itself (a copy of this one, started and waiting).
  fs::copy_file(ExecutablePath(), current);
  WriteText(next, "new build");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a modifiable string. The path is
  // quoted because TempDir puts spaces in it.
  std::wstring line = L"\"" + current.wstring() + L"\" probe-sleep";
  ASSERT_TRUE(::CreateProcessW(current.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  // Read before the swap, since afterwards this path holds the new build.
  const std::string old = ReadText(current);
  SwapExecutable(current.string(), next.string(), backup.string());
  EXPECT_EQ(ReadText(current), "new build");
  EXPECT_EQ(ReadText(backup), old);
  // The replacement is moved into place, not copied.
  EXPECT_FALSE(fs::exists(next));
  ::TerminateProcess(pi.hProcess, 0);
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);

  // A replacement that is not there: the current program is put back.
  EXPECT_NE(CodeOf([&] {
              SwapExecutable(current.string(), (d / "missing.exe").string(), backup.string());
            }),
            Code::kUnknown);
  // At this point the current program is the text the first swap put there, so that is what the
  // failed swap has to leave behind.
  EXPECT_EQ(ReadText(current), "new build");
  EXPECT_TRUE(ExecutablePath().ends_with(".exe"));
  fs::remove_all(d);
}

// The agent service's registration as the Service Control Manager reports it.
struct Registered {
  std::wstring binary, display, account, description;
  DWORD type = 0, start = 0, error_control = 0;
  DWORD reset = 0;
  // Action type and delay in milliseconds, in the order the service manager applies them.
  std::vector<std::pair<int, DWORD>> actions;
  bool exists = false;
  // Tells a query that failed from a service registered with no recovery actions; both leave
  // actions empty.
  bool failure_actions_read = false;
};

// Asks only for the rights to connect and to read the configuration. If either handle cannot be
// opened, exists stays false; a single query that fails leaves its own fields at their defaults.
Registered ReadBack(const wchar_t* name) {
  Registered r;
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return r;
  SC_HANDLE s = ::OpenServiceW(m, name, SERVICE_QUERY_CONFIG);
  if (s) {
    r.exists = true;
    // One large buffer per query (no size probe with an empty one).
    std::vector<BYTE> buf(16 << 10);
    DWORD need = 0;
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (::QueryServiceConfigW(s, c, static_cast<DWORD>(buf.size()), &need)) {
      // The string pointers lead into buf, behind the structure itself, so the texts are copied
      // out while buf lives. Null pointers become empty strings.
      r.binary = c->lpBinaryPathName ? c->lpBinaryPathName : L"";
      r.display = c->lpDisplayName ? c->lpDisplayName : L"";
      r.account = c->lpServiceStartName ? c->lpServiceStartName : L"";
      r.type = c->dwServiceType;
      r.start = c->dwStartType;
      r.error_control = c->dwErrorControl;
    }
    // The description is not part of QUERY_SERVICE_CONFIGW and needs a query of its own, as do the
    // recovery actions.
    std::vector<BYTE> d(16 << 10);
    if (::QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, d.data(),
                               static_cast<DWORD>(d.size()), &need)) {
      auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data());
      r.description = desc->lpDescription ? desc->lpDescription : L"";
    }
    std::vector<BYTE> f(16 << 10);
    if (::QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, f.data(),
                               static_cast<DWORD>(f.size()), &need)) {
      auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(f.data());
      r.failure_actions_read = true;
      r.reset = fa->dwResetPeriod;
      for (DWORD i = 0; i < fa->cActions; ++i) {
        r.actions.emplace_back(fa->lpsaActions[i].Type, fa->lpsaActions[i].Delay);
      }
    }
    ::CloseServiceHandle(s);
  }
  ::CloseServiceHandle(m);
  return r;
}

// Leaves no agent service behind a test, whatever it did.
struct NoAgentService {
  // Removing at the start clears what an aborted earlier run left; the destructor also runs when
  // an ASSERT leaves the test early. Errors are dropped because having no service to remove is the
  // usual case.
  NoAgentService() { Remove(); }
  ~NoAgentService() { Remove(); }
  static void Remove() {
    try {
      UninstallAgentService();
    } catch (const Error&) {
    }
  }
};

TEST(WindowsPlatform, TheAgentServiceIsRegisteredAsSpecified) {
  NoAgentService clean;
  EXPECT_EQ(AgentServiceName(), "PelistrandAgent");
  const std::string exe = ExecutablePath();
  const std::string config = "C:\\Pelistrand Agent\\agent.yaml";
  InstallAgentService(exe, config);
  const Registered r = ReadBack(L"PelistrandAgent");
  ASSERT_TRUE(r.exists);
  // The program's path depends on where the test was built, so it goes through QuoteArgument; the
  // configuration path has a space and its quoted form is spelled out.
  const std::string want = QuoteArgument(exe) + " --config \"C:\\Pelistrand Agent\\agent.yaml\"";
  EXPECT_EQ(r.binary, std::wstring(want.begin(), want.end()));
  EXPECT_EQ(r.display, L"Pelistrand Agent");
  EXPECT_EQ(r.description, L"Pelistrand Agent \u2014 OTel collector management daemon");
  EXPECT_EQ(r.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(r.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(r.error_control, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(r.account, L"LocalSystem");
  // Under Wine the values are checked only if they were reported. On Windows a failed query is a
  // test failure.
  if (r.failure_actions_read || !UnderWine()) {
    EXPECT_TRUE(r.failure_actions_read);
    // The reset period is in seconds, here one day, while the delays below are in milliseconds: 5,
    // 15 and 60 seconds.
    EXPECT_EQ(r.reset, 86400u);
    EXPECT_EQ(r.actions, (std::vector<std::pair<int, DWORD>>{{SC_ACTION_RESTART, 5000},
                                                             {SC_ACTION_RESTART, 15000},
                                                             {SC_ACTION_RESTART, 60000}}));
  } else {
    std::printf("note: Wine's service host does not report recovery actions\n");
  }
  // A second install changes nothing.
  EXPECT_EQ(CodeOf([&] { InstallAgentService(exe, "C:\\other.yaml"); }), Code::kDuplicate);
  EXPECT_EQ(ReadBack(L"PelistrandAgent").binary, r.binary);
  // Uninstalling a service that is not running deletes it; a second one finds nothing.
  UninstallAgentService();
  // Windows drops a deleted service only when the last open handle to it is closed, so its absence
  // is polled for.
  EXPECT_TRUE(WaitFor([] { return !ReadBack(L"PelistrandAgent").exists; }));
  EXPECT_EQ(CodeOf([] { UninstallAgentService(); }), Code::kNotFound);
}

TEST(WindowsPlatform, AProbeServiceStartsAndStopsThroughTheServiceHost) {
  NoAgentService clean;
  const fs::path d = TempDir();
  // The directory stands in the place of the configuration file: the service host starts this
  // program with "--config <dir>", which main hands to ProbeService.
  InstallAgentService(ExecutablePath(), d.string());
  auto scm = NewServiceControl(seconds(30));
  EXPECT_FALSE(scm->IsRunning("PelistrandAgent"));
  scm->Start("PelistrandAgent");
  EXPECT_TRUE(scm->IsRunning("PelistrandAgent"));
  EXPECT_TRUE(WaitFor([&] { return fs::exists(d / "started"); }));
  // Run by the service host, the probe knew it was a service.
  EXPECT_EQ(ReadText(d / "mode"), "service");
  // Starting a running service is success; the same process goes on.
  const std::string pid = ReadText(d / "started");
  scm->Start("PelistrandAgent");
  EXPECT_EQ(ReadText(d / "started"), pid);
  scm->Stop("PelistrandAgent");
  EXPECT_FALSE(scm->IsRunning("PelistrandAgent"));
  EXPECT_TRUE(WaitFor([&] { return fs::exists(d / "stopped"); }));
  // Stopping a stopped service is success too.
  scm->Stop("PelistrandAgent");

  // Kill ends the process without its orderly stop.
  fs::remove(d / "stopped");
  scm->Restart("PelistrandAgent");
  EXPECT_TRUE(scm->IsRunning("PelistrandAgent"));
  // "started" still exists from the first run, so the new process is recognised by a changed id
  // and not by the file being there.
  ASSERT_TRUE(WaitFor([&] { return ReadText(d / "started") != pid; }));
  const DWORD killed = static_cast<DWORD>(std::stoul(ReadText(d / "started")));
  // Opened before Kill, so the wait below is for this very process even if its id is reused.
  // SYNCHRONIZE is the right that waiting needs.
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, killed);
  ASSERT_NE(process, nullptr);
  scm->Kill("PelistrandAgent");
  EXPECT_EQ(::WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
  ::CloseHandle(process);
  EXPECT_FALSE(fs::exists(d / "stopped"));
  if (!UnderWine()) {
    EXPECT_TRUE(WaitFor([&] { return !scm->IsRunning("PelistrandAgent"); }));
  } else {
    std::printf("note: Wine's service host does not notice a service process that was ended\n");
  }
  EXPECT_EQ(CodeOf([&] { scm->Start("NoSuchService"); }), Code::kNotFound);
  UninstallAgentService();
  fs::remove_all(d);
}

// The probe service: marker files in dir, "mode" first ("service" under the service host).
int ProbeService(const fs::path& dir) {
  // Written first, so that it is there even if RunAsService fails.
  WriteText(dir / "mode", UnderServiceManager() ? "service" : "console");
  try {
    RunAsService(
        "PelistrandAgent",
        [&] { WriteText(dir / "started", std::to_string(::GetCurrentProcessId())); },
        [&] { WriteText(dir / "stopped", "yes"); });
  } catch (const Error& e) {
    // A service has no console to print to, so the reason is left in a file.
    WriteText(dir / "failed", e.what());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace dovretan::agent::platform

int main(int argc, char** argv) {
  namespace p = dovretan::agent::platform;
  // The probe branches come before the test framework starts; otherwise each child process would
  // run the whole suite again and start children of its own.
  if (argc >= 3 && std::string(argv[1]) == "--config") return p::ProbeService(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "probe-echo") {
    // In text mode the C runtime would write "\n" as "\r\n", and the parent compares the output
    // exactly.
    _setmode(_fileno(stdout), _O_BINARY);
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    std::fflush(stdout);
    // Differs from the 0 and 1 that RUN_ALL_TESTS returns, so a child that ran tests by mistake is
    // noticed.
    return 7;
  }
  if (argc >= 2 && std::string(argv[1]) == "probe-sleep") {
    ::Sleep(60000);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
