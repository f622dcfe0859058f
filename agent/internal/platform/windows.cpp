// The Windows implementation of the agent's operating-system layer: the Service Control Manager
// for the collector's and the agent's own services (never sc.exe or taskkill), host figures from
// the system's counters, processes started with command lines quoted by the C runtime's rules.
//
// Built with MinGW-w64 (its own Windows headers) and tested under Wine; the rest of the agent
// is not linked for Windows here (see the README).
#ifndef NOMINMAX
#define NOMINMAX
#endif
// In this order: winsock2.h before windows.h, and windows.h before the rest.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <tlhelp32.h>
#include <wincrypt.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "agent/internal/platform/platform.h"
#include "common/error.h"

namespace dovretan::agent::platform {
namespace {

// Converts UTF-8 to UTF-16 in two calls, the first to measure and the second to fill. The length
// is passed explicitly, so no terminator is counted in n. Empty input returns early because the
// system call treats a length of zero as an error.
std::wstring Wide(const std::string& s) {
  if (s.empty()) return L"";
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The reverse of Wide, with the same measuring call and the same early return for empty input.
std::string Narrow(const std::wstring& s) {
  if (s.empty()) return "";
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// The system's text of a Windows error code, without the trailing line break.
std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
  // argument, which explains the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders
  // such as %1 in the text, since no values are supplied for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? Narrow(std::wstring(buf, n)) : "";
  if (buf) ::LocalFree(buf);
  // Trims the full stop too, as the text is placed inside longer messages: "Access is denied.\r\n"
  // becomes "Access is denied".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

// A dovretan::Error for a failed call: "<what>: <system text>", with the code's category.
Error WinError(const std::string& what, DWORD code) {
  const std::string text = what + ": " + ErrorText(code);
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return Error::NotFound(text);
    case ERROR_ACCESS_DENIED:
      return Error::PermissionDenied(text);
    case ERROR_SERVICE_EXISTS:
      return Error::Duplicate(text);
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return Error::DeadlineExceeded(text);
    default:
      return Error::Unavailable(text);
  }
}

// Must be called directly after the failed call, before another system call can change the
// thread's error code. Where a handle has to be closed first, the callers save the code and use
// WinError.
Error LastError(const std::string& what) { return WinError(what, ::GetLastError()); }

// Joins the two 32-bit halves. The cast comes before the shift, which would otherwise lose the
// high half: high 1 and low 5 give 4294967301.
uint64_t FileTimeValue(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

class WindowsHostStats final : public HostStats {
 public:
  std::optional<CPUTimes> CPU() override {
    FILETIME idle{}, kernel{}, user{};
    if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
    // The kernel time includes the idle time.
    CPUTimes t;
    // Idle time is therefore already in the total and must not be added again. With idle 70,
    // kernel 80 and user 20 the total is 100 and busy is 30.
    t.total = FileTimeValue(kernel) + FileTimeValue(user);
    const uint64_t i = FileTimeValue(idle);
    // The values are unsigned, so an idle time above the total is turned into 0 instead of
    // wrapping to a huge number.
    t.busy = t.total >= i ? t.total - i : 0;
    if (t.total == 0) return std::nullopt;
    return t;
  }

  std::optional<MemoryInfo> Memory() override {
    MEMORYSTATUSEX m{};
    // The call fails unless the structure's size is filled in first.
    m.dwLength = sizeof m;
    if (!::GlobalMemoryStatusEx(&m) || m.ullTotalPhys == 0) return std::nullopt;
    return MemoryInfo{m.ullTotalPhys, m.ullAvailPhys};
  }

  std::optional<uint64_t> UsedDiskBytes(const std::string& path) override {
    ULARGE_INTEGER avail{}, total{}, free{};
    if (!::GetDiskFreeSpaceExW(Wide(path).c_str(), &avail, &total, &free)) return std::nullopt;
    return total.QuadPart - free.QuadPart;
  }

  std::optional<NetworkCounters> Network() override {
    MIB_IF_TABLE2* table = nullptr;
    if (::GetIfTable2(&table) != NO_ERROR || table == nullptr) return std::nullopt;
    NetworkCounters c;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      c.received += table->Table[i].InOctets;
      c.sent += table->Table[i].OutOctets;
    }
    // Read before the table is freed, because the count is stored in it. An empty table gives no
    // value, which callers can tell apart from counters that stand at zero.
    const bool any = table->NumEntries > 0;
    ::FreeMibTable(table);
    if (!any) return std::nullopt;
    return c;
  }
};

// Handles closed at scope end.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // Both values mean "no handle": CreateFileW and the process snapshot fail with
    // INVALID_HANDLE_VALUE, OpenProcess with null.
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// Service handles need their own closing call, so Handle cannot hold them. Where a manager and a
// service are held together, the manager is declared first and is thus closed last.
struct ServiceHandle {
  SC_HANDLE h = nullptr;
  explicit ServiceHandle(SC_HANDLE v) : h(v) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

// The command line of path and args, each quoted where needed.
std::wstring CommandLine(const std::string& path, const std::vector<std::string>& args) {
  // The path goes first because a program expects its own name as argument zero. Quoting is done
  // on the UTF-8 text before widening; the characters it looks for are ASCII and cannot occur
  // inside a multibyte sequence.
  std::string line = QuoteArgument(path);
  for (const auto& a : args) line += " " + QuoteArgument(a);
  return Wide(line);
}

// The process id of this process's parent; 0 when it cannot be found.
DWORD ParentProcessID(DWORD pid, std::wstring* parent_name) {
  // One snapshot is walked twice, first for the parent's id and then for its name, because the
  // parent may be listed before or after the child. A parent that has already ended is not in the
  // snapshot, and the result is 0.
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap.h == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD parent = 0;
  for (BOOL ok = ::Process32FirstW(snap.h, &e); ok; ok = ::Process32NextW(snap.h, &e)) {
    if (e.th32ProcessID == pid) parent = e.th32ParentProcessID;
  }
  if (parent == 0) return 0;
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.h, &e); ok; ok = ::Process32NextW(snap.h, &e)) {
    if (e.th32ProcessID == parent) {
      *parent_name = e.szExeFile;
      return parent;
    }
  }
  return 0;
}

}  // namespace

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

std::optional<std::string> HostName() {
  wchar_t buf[256] = {};
  // Goes in as the buffer's capacity and comes back as the name's length without the terminator.
  DWORD n = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n) || n == 0) return std::nullopt;
  return Narrow(std::wstring(buf, n));
}

std::string RootVolume() {
  // The variable holds a drive without a backslash, such as "C:", which alone would mean the
  // current directory on that drive. The added backslash makes it the root.
  const char* drive = std::getenv("SystemDrive");
  return std::string(drive && *drive ? drive : "C:") + "\\";
}

std::string SystemRootCertificatesPEM() {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return "";
  std::string pem;
  // Each step passes the previous context back, and the system frees it there. The body must
  // therefore not free c, and leaving the loop early would leak it; the continue below still goes
  // through the step.
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store, c)) {
    DWORD n = 0;
    if (!::CryptBinaryToStringA(c->pbCertEncoded, c->cbCertEncoded,
                                CRYPT_STRING_BASE64HEADER | CRYPT_STRING_NOCR, nullptr, &n)) {
      continue;
    }
    // The measuring call counts the terminating null, while the second call sets n to the length
    // without it. The resize then drops that null, which would otherwise end up between
    // certificates. One that cannot be converted is skipped.
    std::string text(n, '\0');
    if (::CryptBinaryToStringA(c->pbCertEncoded, c->cbCertEncoded,
                               CRYPT_STRING_BASE64HEADER | CRYPT_STRING_NOCR, text.data(), &n)) {
      text.resize(n);
      pem += text;
    }
  }
  ::CertCloseStore(store, 0);
  return pem;
}

bool UnderServiceManager() {
  // The Service Control Manager (services.exe) starts a service's process itself.
  std::wstring name;
  if (ParentProcessID(::GetCurrentProcessId(), &name) == 0) return false;
  // Compared in lower case because the name may be listed with capitals.
  std::transform(name.begin(), name.end(), name.begin(), ::towlower);
  return name == L"services.exe";
}

// ---- Service mode
// ---------------------------------------------------------------------------------

namespace {

// State shared by RunAsService, ServiceMain and the control handler, reached through g_service. It
// lives on the stack of RunAsService and only borrows the two callbacks, which works because the
// dispatcher call there blocks while the service runs. The mutex guards the status, as ServiceMain
// and the handler run on different threads.
struct ServiceRun {
  std::wstring name;
  const std::function<void()>* start = nullptr;
  const std::function<void()>* stop = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  SERVICE_STATUS status{};
  HANDLE stop_event = nullptr;
  std::mutex mu;

  void Report(DWORD state, DWORD accepted) {
    std::lock_guard lock(mu);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwServiceSpecificExitCode = 0;
    // In a pending state the manager is told to expect progress within 30 seconds, and the check
    // point rises with each report. In the two settled states both are zero, so a normal run
    // reports check points 1, 0, 1, 0.
    status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 30000;
    status.dwCheckPoint =
        state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : status.dwCheckPoint + 1;
    ::SetServiceStatus(status_handle, &status);
  }
  // Sends the last status again as it was; going through Report would raise the check point of a
  // pending state.
  void ReportCurrent() {
    std::lock_guard lock(mu);
    ::SetServiceStatus(status_handle, &status);
  }
};

// The callbacks find their state here, as none is passed to them. Set only while RunAsService is
// in the dispatcher call.
ServiceRun* g_service = nullptr;

// Only announces the stop and wakes ServiceMain, which runs the stop callback on its own thread,
// so the handler returns quickly as the manager expects.
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Reported before the event is set. In the other order ServiceMain could report "stopped"
      // first and have it overwritten by "stop pending". The 0 means that no further controls are
      // accepted.
      g_service->Report(SERVICE_STOP_PENDING, 0);
      ::SetEvent(g_service->stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      g_service->ReportCurrent();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Runs on a thread made by the dispatcher and takes the service through its states: start pending,
// running, stop pending from the handler, stopped. The start callback has to return for the
// service to count as running, so lasting work belongs on other threads. If the handler cannot be
// registered, there is no handle to report a status with.
void WINAPI ServiceMain(DWORD, LPWSTR*) {
  ServiceRun& run = *g_service;
  run.status_handle =
      ::RegisterServiceCtrlHandlerExW(run.name.c_str(), &ServiceControlHandler, nullptr);
  if (run.status_handle == nullptr) return;
  run.Report(SERVICE_START_PENDING, 0);
  (*run.start)();
  // Stop and shutdown are accepted only from here on, so the stop callback runs only after start
  // has returned.
  run.Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  ::WaitForSingleObject(run.stop_event, INFINITE);
  (*run.stop)();
  // Has to stay the last step: once "stopped" is reported, the dispatcher can return and
  // RunAsService ends the life of run.
  run.Report(SERVICE_STOPPED, 0);
}

}  // namespace

// Blocks the calling thread until the service has stopped, and throws if the dispatcher cannot
// connect, as happens when the program is started from a console.
void RunAsService(const std::string& name, const std::function<void()>& start,
                  const std::function<void()>& stop) {
  ServiceRun run;
  run.name = Wide(name);
  run.start = &start;
  run.stop = &stop;
  // A manual-reset event, created before g_service is set because the handler signals it.
  run.stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (run.stop_event == nullptr) throw LastError("CreateEvent");
  g_service = &run;
  // The dispatcher finds the end of the table by the null entry.
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), &ServiceMain}, {nullptr, nullptr}};
  const BOOL ok = ::StartServiceCtrlDispatcherW(table);
  // Saved before CloseHandle, which may change the error code.
  const DWORD err = ::GetLastError();
  g_service = nullptr;
  ::CloseHandle(run.stop_event);
  if (!ok) throw WinError("StartServiceCtrlDispatcher", err);
}

// ---- Console stop requests
// --------------------------------------------------------------------------

namespace {

HANDLE g_stop_event = nullptr;
// Holds the first request's kind plus one, because CTRL_C_EVENT is itself 0 and could not be told
// from "none yet".
std::atomic<DWORD> g_stop_kind{0};

BOOL WINAPI ConsoleHandler(DWORD kind) {
  DWORD none = 0;
  // Only the first request is stored: after Ctrl+C has put 1 here, a console close leaves it at 1.
  // The store comes before the event is set, so a woken waiter finds the kind in place.
  g_stop_kind.compare_exchange_strong(none, kind + 1);
  ::SetEvent(g_stop_event);
  return TRUE;  // handled: the process ends when the stop sequence has run
}

}  // namespace

void BlockStopSignals() {
  // Created once, so that the repeated call from WaitForStopSignal keeps a request that has
  // already arrived.
  if (g_stop_event == nullptr) g_stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(&ConsoleHandler, TRUE);
}

std::string WaitForStopSignal() {
  BlockStopSignals();
  ::WaitForSingleObject(g_stop_event, INFINITE);
  // The event is never reset, so later calls return at once with the same answer. Every kind other
  // than Ctrl+C reads as "terminated".
  return g_stop_kind.load() == CTRL_C_EVENT + 1 ? "interrupt" : "terminated";
}

std::unique_ptr<HostStats> NewHostStats() { return std::make_unique<WindowsHostStats>(); }

// ---- Tools
// ------------------------------------------------------------------------------------------

std::string QuoteArgument(const std::string& arg) {
  // The C runtime's reading of a command line: backslashes are literal unless they precede a
  // double quote, where each pair gives one backslash and an odd one escapes the quote.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  // An empty argument also gets here and becomes a pair of quotes; without them it would vanish
  // from the command line.
  std::string out = "\"";
  size_t slashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      // Held back until the next character shows whether the run of backslashes stands before a
      // quote.
      ++slashes;
      continue;
    }
    if (c == '"') {
      // Doubles the run and adds one backslash for the quote itself: one backslash before a quote
      // becomes three, none becomes one.
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

// Starts the program with both output streams on one pipe, then alternates between emptying the
// pipe and a short wait for the process until it ends or the limit passes. Failure to start
// throws; a nonzero exit status or a timeout is returned in the result.
ToolResult RunTool(const std::string& path, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) {
  // TRUE makes the pipe ends and the NUL handle inheritable, which the child needs to use them as
  // its standard streams.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) throw LastError("running " + path + ": pipe");
  // The child has no use for the read end, so the inherit flag is cleared on it again.
  Handle reader(read_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // A tool that reads its input meets the end of the file at once instead of waiting for someone
  // to type.
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.h;
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it needs a modifiable buffer. The program
  // is also named separately, so it is not searched for or guessed from the line.
  std::wstring line = CommandLine(path, args);
  const std::wstring app = Wide(path);
  const BOOL started = ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  const DWORD err = ::GetLastError();
  ::CloseHandle(write_end);
  if (!started) throw WinError("running " + path, err);
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  ToolResult r;
  // The pipe is polled, so that neither a full pipe nor a child that keeps it open can stall
  // the wait.
  std::string output;
  auto drain = [&] {
    DWORD avail = 0;
    char buf[4096];
    // Reading only what the peek has reported keeps ReadFile from blocking on an empty pipe. With
    // 10000 bytes waiting, and no more arriving, the reads take 4096, 4096 and 1808.
    while (::PeekNamedPipe(read_end, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      DWORD got = 0;
      if (!::ReadFile(read_end, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) ||
          got == 0) {
        break;
      }
      output.append(buf, got);
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    drain();
    // The 10 ms wait is also the pause between two looks at the pipe.
    if (::WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Ends the tool's own process, not those it has started. Termination is asynchronous, so the
      // wait makes sure that the process is gone before the last drain.
      r.timedOut = true;
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
      break;
    }
  }
  // Picks up what was written between the last drain and the end of the process.
  drain();
  r.output = std::move(output);
  // The 1 given to TerminateProcess is not the tool's own status, so exitCode keeps its initial
  // value.
  if (r.timedOut) return r;
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  r.exitCode = static_cast<int>(code);
  return r;
}

// ---- Services
// -----------------------------------------------------------------------------------------

namespace {

SC_HANDLE OpenManager(DWORD access) {
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, access);
  if (m == nullptr) throw LastError("OpenSCManager");
  return m;
}

// A failed query gives 0, which is no service state, as they begin with SERVICE_STOPPED at 1.
// Waiting goes on in that case, and IsRunning answers false.
DWORD CurrentState(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS st{};
  DWORD n = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                              sizeof st, &n)) {
    return 0;
  }
  return st.dwCurrentState;
}

// Waits until the service reaches state, at most until deadline.
bool WaitForState(SC_HANDLE service, DWORD state, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Checked before the deadline, so a service already in the state succeeds even with a limit of
    // zero.
    if (CurrentState(service) == state) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::Sleep(50);
  }
}

// Opens the manager and the service anew in each call and keeps nothing but the limit in between.
// Start and Stop return only when the state is reached, and throw DeadlineExceeded when it is not
// reached in time.
class SCM final : public ServiceControl {
 public:
  explicit SCM(std::chrono::milliseconds limit) : limit_(limit) {}

  void Start(const std::string& name) override {
    ServiceHandle m(OpenManager(SC_MANAGER_CONNECT));
    // Asks only for the rights this call uses; the status right is needed for the wait below.
    ServiceHandle s(Open(m.h, name, SERVICE_START | SERVICE_QUERY_STATUS));
    // Taken before the request, so the time spent in StartServiceW counts towards the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    if (!::StartServiceW(s.h, 0, nullptr)) {
      const DWORD err = ::GetLastError();
      // A service that already runs is accepted, and the wait below then normally ends at its
      // first look.
      if (err != ERROR_SERVICE_ALREADY_RUNNING) throw WinError("starting " + name, err);
    }
    if (!WaitForState(s.h, SERVICE_RUNNING, deadline)) {
      throw Error::DeadlineExceeded("starting " + name + ": not running within " +
                                    std::to_string(limit_.count()) + " ms");
    }
  }

  void Stop(const std::string& name) override {
    ServiceHandle m(OpenManager(SC_MANAGER_CONNECT));
    ServiceHandle s(Open(m.h, name, SERVICE_STOP | SERVICE_QUERY_STATUS));
    StopOpen(s.h, name, std::chrono::steady_clock::now() + limit_);
  }

  // Stopping a service that is not running succeeds, so this also starts a stopped one. Each half
  // has a limit of its own, so the whole can take about twice limit_.
  void Restart(const std::string& name) override {
    Stop(name);
    Start(name);
  }

  // Ends the service's process directly, without a stop control, so the service cannot clean up.
  // Other services hosted in the same process would end with it.
  void Kill(const std::string& name) override {
    ServiceHandle m(OpenManager(SC_MANAGER_CONNECT));
    ServiceHandle s(Open(m.h, name, SERVICE_QUERY_STATUS));
    SERVICE_STATUS_PROCESS st{};
    DWORD n = 0;
    if (!::QueryServiceStatusEx(s.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                                sizeof st, &n)) {
      throw LastError("querying " + name);
    }
    if (st.dwProcessId == 0) return;  // not running
    // SYNCHRONIZE is the right that the wait below needs.
    Handle p(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, st.dwProcessId));
    if (p.h == nullptr) throw LastError("opening the process of " + name);
    if (!::TerminateProcess(p.h, 1)) throw LastError("ending the process of " + name);
    ::WaitForSingleObject(p.h, static_cast<DWORD>(limit_.count()));
  }

  bool IsRunning(const std::string& name) override {
    // A service that does not exist or may not be opened counts as not running; the caller sees no
    // error.
    try {
      ServiceHandle m(OpenManager(SC_MANAGER_CONNECT));
      ServiceHandle s(Open(m.h, name, SERVICE_QUERY_STATUS));
      return CurrentState(s.h) == SERVICE_RUNNING;
    } catch (const Error&) {
      return false;
    }
  }

  static SC_HANDLE Open(SC_HANDLE manager, const std::string& name, DWORD access) {
    SC_HANDLE s = ::OpenServiceW(manager, Wide(name).c_str(), access);
    if (s == nullptr) throw LastError("opening service " + name);
    return s;
  }

  void StopOpen(SC_HANDLE s, const std::string& name,
                std::chrono::steady_clock::time_point deadline) {
    SERVICE_STATUS st{};
    if (!::ControlService(s, SERVICE_CONTROL_STOP, &st)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_SERVICE_NOT_ACTIVE) return;
      // A service can refuse the control because it is already stopping. That is not an error
      // here: the wait below gives it until the deadline.
      if (err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) throw WinError("stopping " + name, err);
    }
    if (!WaitForState(s, SERVICE_STOPPED, deadline)) {
      throw Error::DeadlineExceeded("stopping " + name + ": not stopped within " +
                                    std::to_string(limit_.count()) + " ms");
    }
  }

 private:
  const std::chrono::milliseconds limit_;
};

// Install and uninstall find the service by this name. The start hint and the "exists" message
// spell it out themselves, so a new name has to be changed there too.
constexpr wchar_t kAgentService[] = L"PelistrandAgent";
constexpr wchar_t kAgentDisplayName[] = L"Pelistrand Agent";
constexpr wchar_t kAgentDescription[] = L"Pelistrand Agent \u2014 OTel collector management daemon";

}  // namespace

// The tool path is ignored, as the service manager is reached through its API and no program is
// run.
std::unique_ptr<ServiceControl> NewServiceControl(std::chrono::milliseconds limit,
                                                  const std::string&) {
  return std::make_unique<SCM>(limit);
}

const std::vector<KnownCollector>& KnownCollectors() {
  // The upstream Windows installers' layout (Grafana Alloy's and the OpenTelemetry Collector's).
  static const std::vector<KnownCollector> known = {
      {"alloy",
       {"C:\\Program Files\\GrafanaLabs\\Alloy\\alloy-windows-amd64.exe"},
       {"C:\\Program Files\\GrafanaLabs\\Alloy\\config.alloy"},
       "Alloy"},
      {"otelcol-contrib",
       {"C:\\Program Files\\OpenTelemetry Collector\\otelcol-contrib.exe"},
       {"C:\\Program Files\\OpenTelemetry Collector\\config.yaml"},
       "otelcol-contrib"},
  };
  return known;
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw LastError("GetModuleFileName");
    // A result as long as the buffer means the path was cut off, so the buffer doubles and the
    // call is repeated: 260, 520, 1040 characters and so on.
    if (n < buf.size()) return Narrow(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

void SwapExecutable(const std::string& current, const std::string& replacement,
                    const std::string& backup) {
  // A running program cannot be overwritten, but it can be renamed.
  if (!::MoveFileExW(Wide(current).c_str(), Wide(backup).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    throw LastError("rename " + current + " " + backup);
  }
  // COPY_ALLOWED lets the replacement come from another volume. The first move lacks it, so the
  // backup has to be on the same volume as the current program.
  if (!::MoveFileExW(Wide(replacement).c_str(), Wide(current).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
    // Saved before the backup is moved back, so the error thrown tells why the replacement failed
    // and not how the way back went.
    const DWORD err = ::GetLastError();
    ::MoveFileExW(Wide(backup).c_str(), Wide(current).c_str(), MOVEFILE_REPLACE_EXISTING);
    throw WinError("rename " + replacement + " " + current, err);
  }
}

// Windows has no call that puts a new program into a running process, so a second process is
// started on the same standard handles and this one exits with 0. The process id changes. It
// returns to the caller only by throwing, when the new program could not be started.
void ReplaceProcess(const std::string& path, const std::vector<std::string>& args) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring line = CommandLine(path, args);
  if (!::CreateProcessW(Wide(path).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &si, &pi)) {
    throw LastError("starting " + path);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ::ExitProcess(0);
}

bool RestartedByServiceManager() { return UnderServiceManager(); }

void EndForServiceRestart() {
  // Ended without reporting "stopped": the Service Control Manager counts a failure and its
  // failure actions start the service again.
  ::ExitProcess(1);
}

// ---- The agent's own service
// ------------------------------------------------------------------------

std::string AgentServiceName() { return Narrow(kAgentService); }

std::string ServiceManagerText() { return "Windows Service Manager (run as Administrator)"; }

std::string AgentServiceStartHint() { return "Start with: Start-Service PelistrandAgent"; }

void InstallAgentService(const std::string& program, const std::string& config_path) {
  SC_HANDLE mh = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (mh == nullptr) {
    const DWORD err = ::GetLastError();
    // Any failure to open the manager is reported as missing permission, with the system's text
    // giving the actual reason.
    throw Error::PermissionDenied("OpenSCManager: " + ErrorText(err));
  }
  ServiceHandle m(mh);
  if (SC_HANDLE existing = ::OpenServiceW(m.h, kAgentService, SERVICE_QUERY_STATUS)) {
    ::CloseServiceHandle(existing);
    throw Error::Duplicate("service PelistrandAgent exists");
  }
  // The manager stores this as one string and splits it at each start, so a program path with
  // spaces has to be quoted.
  std::wstring line = CommandLine(program, {"--config", config_path});
  SC_HANDLE sh =
      ::CreateServiceW(m.h, kAgentService, kAgentDisplayName, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                       line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (sh == nullptr) throw LastError("CreateService");
  ServiceHandle s(sh);
  // The structure takes a non-const pointer, hence the copy of the constant.
  std::wstring description = kAgentDescription;
  SERVICE_DESCRIPTIONW d{description.data()};
  ::ChangeServiceConfig2W(s.h, SERVICE_CONFIG_DESCRIPTION, &d);
  // Restart after 5 s, 15 s, then 60 s; the count resets after a day. The outcome is not
  // looked at: the service works without them.
  SC_ACTION actions[3] = {
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 15000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = 86400;
  // Must match the length of actions. Failures after the third repeat the last entry, so they wait
  // 60 s as well.
  fa.cActions = 3;
  fa.lpsaActions = actions;
  ::ChangeServiceConfig2W(s.h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
}

void UninstallAgentService() {
  SC_HANDLE mh = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (mh == nullptr) {
    const DWORD err = ::GetLastError();
    throw Error::PermissionDenied("OpenSCManager: " + ErrorText(err));
  }
  ServiceHandle m(mh);
  SC_HANDLE sh = ::OpenServiceW(m.h, kAgentService, SERVICE_STOP | DELETE);
  if (sh == nullptr) {
    const DWORD err = ::GetLastError();
    throw Error::NotFound(ErrorText(err));
  }
  ServiceHandle s(sh);
  SERVICE_STATUS st{};
  ::ControlService(s.h, SERVICE_CONTROL_STOP, &st);  // not waited for
  // The system only marks a running service and removes it once it has stopped and its open
  // handles are closed, so the stop above need not be complete. Its result is ignored because the
  // service may not be running at all.
  if (!::DeleteService(s.h)) throw LastError("DeleteService");
}

// ---- The local query channel
// ------------------------------------------------------------------------

std::unique_ptr<LocalStream> ConnectLocal(const std::string& path, std::chrono::milliseconds) {
  // Nothing is attempted, so the time limit has no effect and every call throws at once.
  throw Error::Unimplemented("the local query channel is not built for Windows (" + path + ")");
}

std::unique_ptr<LocalListener> ListenLocal(const std::string& path,
                                           std::function<void(const std::string&)>) {
  throw Error::Unimplemented("the local query channel is not built for Windows (" + path + ")");
}

}  // namespace dovretan::agent::platform
