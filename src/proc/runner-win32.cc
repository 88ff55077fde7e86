// Win32 runner: CreateProcessW with three anonymous pipes, only the child's
// ends inherited (through an explicit handle list), one thread per output
// stream draining it, while the caller's thread waits for both to finish,
// then for the child, watching for a stop and its deadline.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "capture.h"
#include "proc/command_line.h"
#include "proc/runner.h"
#include "proc/win32_text.h"
#include "status_text.h"
#include "stop_handle.h"

namespace proc {
namespace {

// Owns one kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

struct Pipe {
  Handle read;
  Handle write;
};

// Inheritable handles exist only while this is held: from the moment a
// child's ends are made inheritable until our copies are closed after the
// start. The explicit handle list already keeps our own children apart, but
// anything else in the process that starts a child with bInheritHandles
// (system(), a library) would take every inheritable handle with it and hold
// one of our pipes open; holding the lock keeps our window for that short.
std::mutex start_mutex;

// Makes a pipe whose `child_end` (read or write) is inheritable.
std::error_code make_pipe(Pipe& p, bool child_reads) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return last_win32_error();
  p.read = Handle(r);
  p.write = Handle(w);
  HANDLE child_end = child_reads ? r : w;
  if (!::SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_win32_error();
  return {};
}

bool has_separator(std::wstring_view name) { return name.find_first_of(L"\\/:") != std::wstring_view::npos; }

bool is_file(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The file to start for `program`. A name with a separator or drive is used
// as it is; a bare name is looked up in the directories of PATH, in order,
// with ".exe" appended when it has no extension. We search ourselves instead
// of letting CreateProcessW do it because its own search tries the
// application's directory, the current directory and System32 first: there
// "bash" finds WSL's launcher in System32 before the Git or MSYS2 bash the
// user put on PATH.
std::error_code find_program_wide(const std::wstring& program, std::wstring& path) {
  if (program.empty()) return win32_error(ERROR_FILE_NOT_FOUND);
  if (has_separator(program)) {
    path = program;
    return {};
  }
  std::wstring name = program;
  if (name.find(L'.') == std::wstring::npos) name += L".exe";
  DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring search(size, L'\0');
  if (size > 0) search.resize(::GetEnvironmentVariableW(L"PATH", search.data(), size));
  for (size_t begin = 0; begin <= search.size();) {
    size_t end = search.find(L';', begin);
    if (end == std::wstring::npos) end = search.size();
    std::wstring dir = search.substr(begin, end - begin);
    begin = end + 1;
    // PATH entries may be quoted to protect a ';' in them.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    if (is_file(dir + name)) {
      path = dir + name;
      return {};
    }
  }
  return win32_error(ERROR_FILE_NOT_FOUND);
}

std::wstring environment_block(const Command& command) {
  std::vector<std::string> inherited;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      inherited.push_back(to_utf8(entry));
    }
    ::FreeEnvironmentStringsW(strings);
  }
  std::string block = windows_environment_block(inherited, command.env);
  return to_wide(block);
}

class AttributeList {
 public:
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }

  std::error_code init(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_win32_error();
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr)) {
      return last_win32_error();
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// One output stream, drained on a thread of its own: the first `limit`
// bytes into `bytes`, the rest counted and dropped but for its last bytes.
struct Drain {
  Handle pipe;
  Handle thread;
  Handle done;  // a manual-reset event, set when the stream has ended
  std::string bytes;
  OverflowRing overflow;
  size_t limit = kDefaultCaptureLimit;
  std::error_code error;
  std::mutex* mutex = nullptr;  // guards `bytes` and `overflow` against tail()
  bool finished = false;        // the owner saw `done`

  // Reads the pipe to its end. A broken pipe is the end: the child (and
  // whatever it started) closed its side.
  static DWORD WINAPI run(void* self) {
    auto& d = *static_cast<Drain*>(self);
    char buffer[65536];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(d.pipe.get(), buffer, sizeof buffer, &got, nullptr)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_BROKEN_PIPE) d.error = win32_error(error);
        break;
      }
      if (got == 0) continue;
      try {
        std::lock_guard lock(*d.mutex);
        const size_t kept = std::min<size_t>(got, d.limit - std::min(d.limit, d.bytes.size()));
        d.bytes.append(buffer, kept);
        d.overflow.append(buffer + kept, got - kept);
      } catch (const std::bad_alloc&) {
        d.error = std::make_error_code(std::errc::not_enough_memory);
        break;
      }
    }
    (void)::SetEvent(d.done.get());
    return 0;
  }
};

// Whether `pid` runs the console host that the system starts beside a
// console program (Wine puts it in the program's job): part of the child,
// not something it left.
bool is_console_host(DWORD pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  wchar_t name[MAX_PATH];
  DWORD size = MAX_PATH;
  if (process.get() == nullptr || !::QueryFullProcessImageNameW(process.get(), 0, name, &size)) return false;
  std::wstring_view image(name, size);
  image = image.substr(image.find_last_of(L"\\/") + 1);
  return image.size() == 11 && ::_wcsnicmp(image.data(), L"conhost.exe", 11) == 0;
}

// Ends what is left in the child's job once the child has ended, and
// returns how many processes of the child's that was. The one query is
// the common case: an empty job.
size_t end_leftovers_in(HANDLE job, DWORD child) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (job == nullptr ||
      !::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr) ||
      accounting.ActiveProcesses == 0) {
    return 0;
  }
  // The ids of at most kListed of them, for a count without console hosts;
  // past that the job's own count stands.
  constexpr DWORD kListed = 256;
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST header;
    ULONG_PTR more[kListed - 1];
  } list{};
  list.header.NumberOfAssignedProcesses = kListed;
  size_t left = accounting.ActiveProcesses;
  if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &list, sizeof list, nullptr) &&
      list.header.NumberOfProcessIdsInList == list.header.NumberOfAssignedProcesses) {
    left = 0;
    for (DWORD i = 0; i < list.header.NumberOfProcessIdsInList; ++i) {
      const auto pid = static_cast<DWORD>(list.header.ProcessIdList[i]);
      if (pid != child && !is_console_host(pid)) ++left;
    }
  }
  return ::TerminateJobObject(job, 1) ? left : 0;
}

DWORD wait_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
}

}  // namespace

struct Child::State_ {
  Handle process, job;
  DWORD pid = 0;
  Clock::time_point started;
  // Guards the drains' bytes against tail(), and `ended` against end().
  mutable std::mutex mutex;
  Drain out, err;
  RunOutput output;
  std::error_code error;
  bool ended = false;  // the process has ended
  bool done = false;

  const Drain& drain(Stream stream) const { return stream == Stream::kStdout ? out : err; }
  const std::string& kept(Stream stream) const {
    if (done) return stream == Stream::kStdout ? output.stdout_ : output.stderr_;
    return drain(stream).bytes;
  }
  // Puts the child, started suspended, in a job of its own, then lets it
  // run. Without a job (a system that refuses one) end() ends the child
  // alone. The job ends what it holds when its last handle goes: a run
  // killed outright leaves no process of the tool's behind.
  std::error_code enter_job_and_resume(HANDLE thread) {
    job = Handle(::CreateJobObjectW(nullptr, nullptr));
    if (job.get() != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      (void)::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
      if (!::AssignProcessToJobObject(job.get(), process.get())) job.reset();
    }
    if (::ResumeThread(thread) != static_cast<DWORD>(-1)) return {};
    const std::error_code resume_error = last_win32_error();
    (void)::TerminateProcess(process.get(), 1);
    (void)::WaitForSingleObject(process.get(), INFINITE);
    process.reset();
    return resume_error;
  }
  // A thread of its own drains each stream, keeping at most `limit` bytes.
  void start_drains(Pipe& out_pipe, Pipe& err_pipe, size_t limit) {
    for (auto [drain, pipe] : {std::pair{&out, &out_pipe}, std::pair{&err, &err_pipe}}) {
      drain->pipe = std::move(pipe->read);
      drain->limit = limit;
      drain->done = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (drain->done.get() != nullptr)
        drain->thread = Handle(::CreateThread(nullptr, 0, Drain::run, drain, 0, nullptr));
      if (drain->thread.get() == nullptr) {
        // Without a reader the stream is closed, and the child gets a broken pipe.
        error = last_win32_error();
        drain->pipe.reset();
        drain->finished = true;
      }
    }
  }
  // Ends the child's job, or the child alone when it has none. Our handles
  // name the same process and job until they are closed, whenever it ended.
  void end_job() {
    if (job.get() == nullptr || !::TerminateJobObject(job.get(), 1)) (void)::TerminateProcess(process.get(), 1);
  }
};

Child::Child() : state_(std::make_unique<State_>()) {
  state_->out.mutex = &state_->mutex;
  state_->err.mutex = &state_->mutex;
}

Child::~Child() {
  State_& s = *state_;
  if (s.process.get() == nullptr || s.done) return;
  s.end_job();
  for (Drain* d : {&s.out, &s.err}) {
    if (d->thread.get() == nullptr) continue;
    // A process outside the job may still hold the pipe: cut the read short.
    (void)::CancelSynchronousIo(d->thread.get());
    (void)::WaitForSingleObject(d->thread.get(), INFINITE);
  }
  (void)::WaitForSingleObject(s.process.get(), INFINITE);
}

namespace {

// Starts the child suspended, with `in`, `out` and `err` as its standard
// streams; our copies of its ends are closed, or the reads would never end.
std::error_code create_suspended(const std::wstring& application, std::wstring& command_line, std::wstring& environment,
                                 Pipe& in, Pipe& out, Pipe& err, PROCESS_INFORMATION& process) {
  std::lock_guard<std::mutex> lock(start_mutex);
  if (std::error_code ec = make_pipe(in, true)) return ec;
  if (std::error_code ec = make_pipe(out, false)) return ec;
  if (std::error_code ec = make_pipe(err, false)) return ec;

  HANDLE inherited[] = {in.read.get(), out.write.get(), err.write.get()};
  AttributeList attributes;
  if (std::error_code ec = attributes.init(inherited, 3)) return ec;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.read.get();
  startup.StartupInfo.hStdOutput = out.write.get();
  startup.StartupInfo.hStdError = err.write.get();
  startup.lpAttributeList = attributes.get();

  // Suspended until it is in its job, so nothing it starts escapes it.
  BOOL started =
      ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED,
                       environment.data(), nullptr, &startup.StartupInfo, &process);
  DWORD start_error = started ? 0 : ::GetLastError();
  in.read.reset();
  out.write.reset();
  err.write.reset();
  return started ? std::error_code() : win32_error(start_error);
}

}  // namespace

std::error_code Child::start(const Command& command) {
  State_& s = *state_;
  std::string line;
  if (std::error_code ec = windows_command_line(command.program, command.args, line)) return ec;
  std::wstring command_line = to_wide(line);
  std::wstring application;
  if (std::error_code ec = find_program_wide(to_wide(command.program), application)) return ec;
  std::wstring environment = environment_block(command);

  Pipe in, out, err;
  PROCESS_INFORMATION process{};
  if (std::error_code ec = create_suspended(application, command_line, environment, in, out, err, process)) return ec;
  s.process = Handle(process.hProcess);
  Handle thread(process.hThread);
  s.pid = process.dwProcessId;
  if (std::error_code ec = s.enter_job_and_resume(thread.get())) return ec;
  s.started = Clock::now();
  // Nothing is ever written to the child: from now on it reads end of input.
  in.write.reset();
  s.start_drains(out, err, command.capture_limit);
  return {};
}

Child::State Child::wait_until(Clock::time_point deadline, bool watch_stop) {
  State_& s = *state_;
  if (s.done) return State::kEnded;
  HANDLE stop = watch_stop ? static_cast<HANDLE>(stop_event()) : nullptr;
  for (;;) {
    HANDLE waits[3];
    Drain* drains[2];
    DWORD n = 0;
    for (Drain* d : {&s.out, &s.err}) {
      if (d->finished) continue;
      drains[n] = d;
      waits[n++] = d->done.get();
    }
    // Both streams ended: now the child itself.
    const bool streams_open = n > 0;
    if (!streams_open && !s.ended) waits[n++] = s.process.get();
    if (n == 0) break;
    const DWORD watched = n;
    if (stop != nullptr) waits[n++] = stop;
    const DWORD r = ::WaitForMultipleObjects(n, waits, FALSE, wait_ms(deadline));
    if (r == WAIT_TIMEOUT) return State::kRunning;
    if (r >= WAIT_OBJECT_0 + n) {
      s.error = last_win32_error();
      break;
    }
    const DWORD index = r - WAIT_OBJECT_0;
    if (index >= watched) return State::kStopped;
    if (streams_open) {
      drains[index]->finished = true;
    } else {
      std::lock_guard lock(s.mutex);
      s.ended = true;
    }
  }
  for (Drain* d : {&s.out, &s.err}) {
    if (d->thread.get() != nullptr) (void)::WaitForSingleObject(d->thread.get(), INFINITE);
    if (!s.error) s.error = d->error;
  }
  (void)::WaitForSingleObject(s.process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(s.process.get(), &code) && !s.error) s.error = last_win32_error();
  s.output.status = ExitStatus::exited(static_cast<int32_t>(code));
  std::lock_guard lock(s.mutex);
  s.ended = true;
  s.output.stdout_ = std::move(s.out.bytes);
  s.output.stderr_ = std::move(s.err.bytes);
  s.output.stdout_overflow = {s.out.overflow.dropped(), s.out.overflow.last()};
  s.output.stderr_overflow = {s.err.overflow.dropped(), s.err.overflow.last()};
  s.done = true;
  return State::kEnded;
}

size_t Child::leftovers() const {
  const State_& s = *state_;
  return s.done ? end_leftovers_in(s.job.get(), s.pid) : 0;
}

std::error_code Child::error() const { return state_->error; }

RunOutput& Child::output() { return state_->output; }

void Child::end() {
  State_& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.process.get() != nullptr && !s.ended) s.end_job();
}

// Windows has no Ctrl-Z for a process tree to obey.
void Child::suspend() {}

void Child::resume() {}

long Child::pid() const { return static_cast<long>(state_->pid); }

Clock::time_point Child::started_at() const { return state_->started; }

uint64_t Child::bytes_written(Stream stream) const {
  const State_& s = *state_;
  std::lock_guard lock(s.mutex);
  return s.kept(stream).size() + s.drain(stream).overflow.dropped();
}

std::string Child::tail(Stream stream, size_t max_bytes) const {
  const State_& s = *state_;
  std::lock_guard lock(s.mutex);
  const std::string& kept = s.kept(stream);
  return stream_tail(max_bytes, s.drain(stream).overflow,
                     [&](size_t n) { return kept.substr(kept.size() - std::min(kept.size(), n)); });
}

std::optional<ExitStatus> Child::ended_early() const {
  const State_& s = *state_;
  if (s.process.get() == nullptr || s.done || ::WaitForSingleObject(s.process.get(), 0) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(s.process.get(), &code)) return std::nullopt;
  return ExitStatus::exited(static_cast<int32_t>(code));
}

// Windows has no signals that stop a process.
std::optional<int> Child::stopped_by() const { return std::nullopt; }

// Windows has no signals: a crash is an exit code (an NTSTATUS such as
// 0xC0000005), shown in hexadecimal beside the decimal value.
std::string exit_code_text(int32_t code) {
  std::string text = std::to_string(code);
  if (code < 0) {
    char hex[16];
    (void)std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    text += std::string(" (") + hex + ")";
  }
  return text;
}

std::string signal_name(int) { return ""; }

std::error_code find_program(std::string_view program, std::string& path) {
  std::wstring found;
  if (std::error_code ec = find_program_wide(to_wide(program), found)) return ec;
  path = to_utf8(found);
  return {};
}

// No #! lines and no search of the working directory to explain.
std::string start_error_text(std::string_view, std::error_code ec) { return ec.message(); }

std::string start_problem(std::string_view program) {
  std::string path;
  const std::error_code ec = find_program(program, path);
  return ec ? start_error_text(program, ec) : "";
}

}  // namespace proc
