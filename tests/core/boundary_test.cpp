// The built program at its process boundary: what it writes, to which
// descriptor, and how it ends, with closed, full, broken and terminal outputs
// and with signals.

#include "float_control.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t OPENING_BYTES = 20 + 47;  // size record and header record
constexpr const char* SIZE_RECORD = " matrix_size = 2048\n";
constexpr const char* HEADER_RECORD = "  p_name       |  user(sec)|   mod       check\n";
// Processor seconds that initialisation stays well within and the
// multiplication well beyond: a run that used less never multiplied.
constexpr double BEFORE_MULTIPLICATION_SECONDS = 2.0;

std::string matbench_path() {
    const char* path = std::getenv("MATBENCH_BINARY");
    return path != nullptr ? path : "matbench";
}

// The library that stands in for the program's clock (see timer_shim.cpp).
std::string timer_shim_path() {
    const char* path = std::getenv("MATBENCH_TIMER_SHIM");
    return path != nullptr ? path : "";
}

// A new empty file of this run's own, so that runs at the same time never
// share one.
std::string temporary_file(const std::string& stem) {
    std::string path = ::testing::TempDir() + stem + "_XXXXXX";
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) {
        close(fd);
    }
    return path;
}

std::string file_contents(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Removes the file at the end of a test, however the test ends.
struct TemporaryFile {
    explicit TemporaryFile(const std::string& stem) : path(temporary_file(stem)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { std::remove(path.c_str()); }
    std::string path;
};

// Closes the descriptor at the end of a test, however the test ends.
struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    int fd;
};

// A cross build's tests run the program under an emulator, and say so.
bool under_emulation() { return std::getenv("MATBENCH_EMULATED") != nullptr; }

// Waits that end as soon as their event comes and only give up at these
// limits, so wide that a loaded machine, a sanitized build or an emulator
// stays far within them: for the program to fill its matrices and reach its
// first record, and for it to end after a signal (a handler's write and the
// default action; the one that never ends re-raises the signal forever).
constexpr int EMULATION_FACTOR = 3;
constexpr std::chrono::seconds STARTUP_LIMIT{120};
constexpr std::chrono::seconds SIGNAL_DEADLINE{10};

std::chrono::seconds scaled(std::chrono::seconds limit) { return under_emulation() ? limit * EMULATION_FACTOR : limit; }

struct Launch {
    std::string program = matbench_path();  // looked up in PATH when it has no slash
    std::vector<std::string> arguments = {};
    std::vector<std::string> environment = {};
    int standard_output = -1;  // a descriptor to hand over; -1: a pipe to the test
    int standard_error = -1;   // likewise
    bool close_standard_output = false;
    std::vector<int> ignored_signals = {};  // ignored at start, as a parent may leave them
    rlim_t file_size_limit = RLIM_INFINITY;
};

struct Child {
    pid_t pid = -1;
    int output = -1;  // read end of standard output, when it is a pipe
    int error = -1;   // read end of standard error
};

struct Ending {
    bool overran = false;  // killed at the deadline after a signal
    int status = 0;
    double cpu_seconds = 0.0;
    std::string output;
    std::string error;
};

[[noreturn]] void exec_child(const Launch& launch, const std::vector<char*>& argv, const std::vector<char*>& envp) {
    signal(SIGPIPE, SIG_DFL);
    for (const int ignored : {SIGINT, SIGTERM}) {
        signal(ignored, SIG_DFL);
    }
    for (const int ignored : launch.ignored_signals) {
        signal(ignored, SIG_IGN);
    }
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const rlimit file_size{launch.file_size_limit, launch.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &file_size);
    if (launch.close_standard_output) {
        close(STDOUT_FILENO);
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

// The null-terminated list of C strings that execve takes.
std::vector<char*> pointers_to(std::vector<std::string>& words) {
    std::vector<char*> pointers(words.size() + 1, nullptr);
    std::transform(words.begin(), words.end(), pointers.begin(), [](std::string& w) { return w.data(); });
    return pointers;
}

Child start(const Launch& launch) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (launch.standard_output < 0 && !launch.close_standard_output) {
        EXPECT_EQ(pipe(out), 0);
    }
    if (launch.standard_error < 0) {
        EXPECT_EQ(pipe(err), 0);
    }
    std::vector<std::string> words{launch.program};
    words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<std::string> environment = launch.environment;
    const std::vector<char*> argv = pointers_to(words);
    const std::vector<char*> envp = pointers_to(environment);

    const pid_t pid = fork();
    if (pid == 0) {
        const int given = launch.standard_output >= 0 ? launch.standard_output : out[1];
        if (given >= 0) {
            dup2(given, STDOUT_FILENO);
        }
        dup2(launch.standard_error >= 0 ? launch.standard_error : err[1], STDERR_FILENO);
        exec_child(launch, argv, envp);
    }
    Child child{pid, out[0], err[0]};
    for (const int unused : {out[1], err[1]}) {
        if (unused >= 0) {
            close(unused);
        }
    }
    return child;
}

std::string read_all(int fd) {
    std::string bytes;
    if (fd < 0) {
        return bytes;
    }
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return bytes;
}

// Reads exactly count bytes, or what arrives within the time limit.
std::string read_exactly(int fd, std::size_t count) {
    std::string bytes;
    const auto give_up = std::chrono::steady_clock::now() + scaled(STARTUP_LIMIT);
    char buffer[256];
    while (bytes.size() < count && std::chrono::steady_clock::now() < give_up) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (n <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

Ending finish(Child& child, const std::string& already_read = {}) {
    Ending ending;
    ending.output = already_read + read_all(child.output);
    ending.error = read_all(child.error);
    rusage usage{};
    wait4(child.pid, &ending.status, 0, &usage);
    ending.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return ending;
}

Ending run(const Launch& launch) {
    Child child = start(launch);
    return finish(child);
}

bool exited_with(const Ending& ending, int code) {
    return WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == code;
}

bool killed_by(const Ending& ending, int signal) {
    return WIFSIGNALED(ending.status) && WTERMSIG(ending.status) == signal;
}

// Whether the process is asleep, in a blocking call, at several readings in
// a row of its state within the time given. While it fills the matrices it
// runs; once it waits on its output it sleeps.
bool blocks_within(pid_t pid, std::chrono::seconds limit) {
    const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int asleep = 0;
    while (asleep < 5 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string stat = file_contents(stat_path);
        const std::size_t after_name = stat.rfind(')');
        const bool sleeping =
            after_name != std::string::npos && stat.size() > after_name + 2 && stat[after_name + 2] == 'S';
        asleep = sleeping ? asleep + 1 : 0;
    }
    return asleep >= 5;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A ten-column fixed-point field with three decimals: blanks, at least one
// digit, the point, three digits.
bool is_seconds_field(const std::string& field) {
    const std::size_t first = field.find_first_not_of(' ');
    const std::size_t point = field.size() - 4;
    if (first == std::string::npos || first >= point || field[point] != '.') {
        return false;
    }
    const auto digits = [&](std::size_t from, std::size_t to) {
        return field.find_first_not_of("0123456789", from) >= to;
    };
    return digits(first, point) && digits(point + 1, field.size());
}

// ---------------------------------------------------------------------------
// One normal run, shared by the cases below: arguments and a foreign locale
// in the environment, the clock stand-in preloaded to log the floating-point
// control register at each timer reading, and its system calls traced: four
// writes to standard output, the first two before the first timer reading
// and the last two after the second, and nothing else written. Without
// strace it runs untraced, and the case that reads the trace is skipped.

// The environment of a run with the clock stand-in preloaded. A sanitized
// build would refuse a library loaded ahead of its runtime, and its leak
// check refuses to run under a tracer.
std::vector<std::string> with_timer_shim(const std::string& log, std::vector<std::string> environment = {}) {
    // qemu-user hands the variables of QEMU_SET_ENV to the program alone;
    // the emulator's own loader would refuse a library for the target.
    environment.push_back((under_emulation() ? "QEMU_SET_ENV=LD_PRELOAD=" : "LD_PRELOAD=") + timer_shim_path());
    environment.push_back("MATBENCH_TEST_CLOCK_LOG=" + log);
    environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    return environment;
}

bool strace_available() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// The launch run under strace, which reports the program's exit status as
// its own. The clock stand-in is preloaded into the program, not the tracer.
Launch traced(Launch launch, const std::string& trace) {
    // -y: each descriptor with the file it refers to.
    std::vector<std::string> arguments = {"-qq", "-y", "-e", "trace=write,times", "-e", "signal=none", "-o", trace};
    std::vector<std::string> environment;
    for (const std::string& variable : launch.environment) {
        if (variable.rfind("LD_PRELOAD=", 0) == 0) {
            arguments.insert(arguments.end(), {"-E", variable});
        } else {
            environment.push_back(variable);
        }
    }
    arguments.push_back(launch.program);
    arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
    launch.program = "strace";
    launch.arguments = arguments;
    launch.environment = environment;
    return launch;
}

// One full run shared by the cases of a suite, with the file it logs to;
// both are gone when the suite ends.
template <typename Suite>
class SharedRun : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        RESULT.reset();
        LOG.reset();
    }

    static inline std::unique_ptr<Ending> RESULT;
    static inline std::unique_ptr<TemporaryFile> LOG;
};

class NormalRun : public SharedRun<NormalRun> {
protected:
    static void SetUpTestSuite() {
        LOG = std::make_unique<TemporaryFile>("matbench_clock");
        Launch launch;
        launch.arguments = {"--help", "-n", "4096", "extra"};
        launch.environment =
            with_timer_shim(LOG->path, {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8", "LC_NUMERIC=de_DE.UTF-8"});
        if (strace_available()) {
            TRACE = std::make_unique<TemporaryFile>("matbench_syscalls");
            launch = traced(launch, TRACE->path);
        }
        RESULT = std::make_unique<Ending>(run(launch));
    }
    static void TearDownTestSuite() {
        TRACE.reset();
        SharedRun::TearDownTestSuite();
    }

    static inline std::unique_ptr<TemporaryFile> TRACE;
};

TEST_F(NormalRun, WritesTheFourRecords) {
    const Ending& r = *RESULT;
    EXPECT_TRUE(exited_with(r, 0)) << r.status;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output.size(), 154U);
    const auto lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 4U) << r.output;
    EXPECT_EQ(lines[0] + "\n", SIZE_RECORD);
    EXPECT_EQ(lines[1] + "\n", HEADER_RECORD);
    ASSERT_EQ(lines[2].size(), 66U) << lines[2];
    EXPECT_EQ(lines[2].substr(0, 20), "  ravoxi_kelmi_7q  |");
    EXPECT_TRUE(is_seconds_field(lines[2].substr(20, 10))) << lines[2];
    EXPECT_EQ(lines[2].substr(30), " |     0       0.204800000000000D+04");
    ASSERT_EQ(lines[3].size(), 19U) << lines[3];
    EXPECT_TRUE(is_seconds_field(lines[3].substr(0, 10)) || lines[3].substr(0, 10) == "  Infinity") << lines[3];
    EXPECT_EQ(lines[3].substr(10), " (GFlops)");
    EXPECT_EQ(r.output.find('\r'), std::string::npos);
}

// The rate is the operation count over the reported seconds, and those are
// the multiplication's: more than the program needs before it.
TEST_F(NormalRun, RateAgreesWithTheSeconds) {
    const auto lines = lines_of(RESULT->output);
    ASSERT_EQ(lines.size(), 4U);
    const double seconds = std::stod(lines[2].substr(20, 10));
    const double rate = std::stod(lines[3].substr(0, 10));
    ASSERT_GT(seconds, 0.0);
    EXPECT_NEAR(rate, 17.179869184 / seconds, 0.0011 + 17.179869184 / seconds * 0.0005 / seconds);
    EXPECT_GT(seconds, BEFORE_MULTIPLICATION_SECONDS / 4);
}

// Both timer readings, the one before the multiplication and the one after
// it, find the processor flushing denormals to zero.
TEST_F(NormalRun, FloatModeIsSetAtBothReadings) {
    const auto lines = lines_of(file_contents(LOG->path));
    ASSERT_EQ(lines.size(), 2U) << "two timer readings";
    const std::uint32_t expected = matbench_test::expected_flush_bits();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string prefix = "reading " + std::to_string(i + 1) + " control 0x";
        ASSERT_EQ(lines[i].rfind(prefix, 0), 0U) << lines[i];
        const auto control = static_cast<std::uint32_t>(std::stoul(lines[i].substr(prefix.size()), nullptr, 16));
        EXPECT_EQ(control & matbench_test::FLUSH_MASK, expected) << lines[i];
    }
}

TEST_F(NormalRun, MakesFourWritesAroundTheTimerReadings) {
    if (TRACE == nullptr) {
        GTEST_SKIP() << "strace is not available";
    }
    EXPECT_TRUE(exited_with(*RESULT, 0)) << RESULT->status << RESULT->error;
    std::ifstream log(TRACE->path);
    std::vector<std::string> calls;
    for (std::string line; std::getline(log, line);) {
        // The clock stand-in's own writes go to its log.
        if (line.rfind("write(", 0) == 0 && line.find("<" + LOG->path + ">") == std::string::npos) {
            calls.push_back(line.substr(0, line.find_first_not_of("0123456789", 6)) + ")");
        } else if (line.rfind("times(", 0) == 0) {
            calls.push_back("times");
        }
    }
    const std::vector<std::string> expected{"write(1)", "write(1)", "times", "times", "write(1)", "write(1)"};
    EXPECT_EQ(calls, expected);
}

// ---------------------------------------------------------------------------
// The clock scripted: chosen tick counts and tick rates at the two readings,
// and the report that the run must print for them, worked out by hand from
// single-precision arithmetic. Each case tells apart an arithmetic that
// differs from the program's: a tick count converted after the division, a
// reading without its system seconds, or a rate from the readings' unrounded
// difference instead of from their difference rounded to single.

struct ClockScript {
    const char* what;
    const char* ticks;  // user and system ticks at the first, then the second reading
    const char* tick_rate;
    const char* result_row;
    const char* rate_line;
};

constexpr ClockScript CLOCK_SCRIPTS[] = {
    // Past 2^24 ticks: converted after the division, the seconds would read
    // 5.625 and the rate 3.054; without the system seconds 5.391 and 3.187.
    {"tick counts past 2^24", "16780247 2573 16780789 2594", "100",
     "  ravoxi_kelmi_7q  |     5.594 |     0       0.204800000000000D+04\n", "     3.071 (GFlops)\n"},
    // Readings far apart in size: from their unrounded difference the rate
    // would read 23216.039.
    {"a difference rounded to single", "36 3 214 10", "250000",
     "  ravoxi_kelmi_7q  |     0.001 |     0       0.204800000000000D+04\n", " 23216.040 (GFlops)\n"},
    {"no tick between the readings", "5 1 5 1", "100",
     "  ravoxi_kelmi_7q  |     0.000 |     0       0.204800000000000D+04\n", "  Infinity (GFlops)\n"},
};

class ScriptedClock : public ::testing::Test {
protected:
    // The runs take the time of a full multiplication each, so they run side
    // by side.
    static void SetUpTestSuite() {
        std::vector<Child> children;
        for (const auto& script : CLOCK_SCRIPTS) {
            LOGS.push_back(std::make_unique<TemporaryFile>("matbench_clock"));
            Launch launch;
            launch.environment =
                with_timer_shim(LOGS.back()->path, {std::string("MATBENCH_TEST_TICKS=") + script.ticks,
                                                    std::string("MATBENCH_TEST_TICK_RATE=") + script.tick_rate});
            children.push_back(start(launch));
        }
        std::transform(children.begin(), children.end(), std::back_inserter(ENDINGS),
                       [](Child& child) { return finish(child); });
    }
    static void TearDownTestSuite() {
        ENDINGS.clear();
        LOGS.clear();
    }

    static inline std::vector<Ending> ENDINGS;
    static inline std::vector<std::unique_ptr<TemporaryFile>> LOGS;
};

TEST_F(ScriptedClock, ReportsTheScriptedTimeByteForByte) {
    ASSERT_EQ(ENDINGS.size(), std::size(CLOCK_SCRIPTS));
    for (std::size_t i = 0; i < ENDINGS.size(); ++i) {
        const ClockScript& script = CLOCK_SCRIPTS[i];
        SCOPED_TRACE(script.what);
        EXPECT_TRUE(exited_with(ENDINGS[i], 0)) << ENDINGS[i].status;
        EXPECT_EQ(ENDINGS[i].error, "");
        EXPECT_EQ(ENDINGS[i].output, std::string(SIZE_RECORD) + HEADER_RECORD + script.result_row + script.rate_line);
        EXPECT_EQ(lines_of(file_contents(LOGS[i]->path)).size(), 2U) << "two timer readings";
    }
}

// ---------------------------------------------------------------------------
// Outputs that cannot be written.

TEST(UnwritableOutput, ClosedStandardOutputEndsWith108) {
    const Ending r = run({.close_standard_output = true});
    EXPECT_TRUE(exited_with(r, 108)) << r.status;
    const auto lines = lines_of(r.error);
    ASSERT_EQ(lines.size(), 2U) << r.error;
    EXPECT_EQ(lines[0], "matbench: Bad file descriptor");
    EXPECT_EQ(lines[1], "matbench: cannot write the size record: standard output was not open at start");
    EXPECT_LT(r.cpu_seconds, BEFORE_MULTIPLICATION_SECONDS);
}

TEST(UnwritableOutput, FullDeviceEndsWith38BeforeTheMultiplication) {
    const Descriptor full(open("/dev/full", O_WRONLY));
    ASSERT_GE(full.fd, 0);
    const Ending r = run({.standard_output = full.fd});
    EXPECT_TRUE(exited_with(r, 38)) << r.status;
    EXPECT_EQ(r.error,
              "matbench: No space left on device\n"
              "matbench: cannot write the size record to stdout\n");
    EXPECT_LT(r.cpu_seconds, BEFORE_MULTIPLICATION_SECONDS);
}

// A file-size limit inside a record, and one on a record boundary: either
// way the write fails, is not retried, and the report is not passed off as
// complete; the records before the limit stay written. A record cut short
// leaves nothing of itself in a file of the program's own; in append mode,
// where others may write, and in a file that goes on past the cut, the file
// is left as the write left it.
TEST(UnwritableOutput, FileSizeLimitEndsWith38) {
    const std::string opening = std::string(SIZE_RECORD) + HEADER_RECORD;
    const std::string before(40, 'x');  // the file's contents before the run
    struct Case {
        const char* what;
        rlim_t limit;
        int mode;  // open(2) flags besides O_WRONLY
        std::string before;
        const char* error;
        std::string written;
    };
    const Case cases[] = {
        {"inside the size record", 10, O_TRUNC, "",
         "matbench: short write: 10 of 20 bytes\n"
         "matbench: cannot write the size record to stdout\n",
         ""},
        {"inside the header record", 30, O_TRUNC, "",
         "matbench: short write: 10 of 47 bytes\n"
         "matbench: cannot write the header record to stdout\n",
         SIZE_RECORD},
        {"on a record boundary", 20, O_TRUNC, "",
         "matbench: File too large\n"
         "matbench: cannot write the header record to stdout\n",
         SIZE_RECORD},
        {"in append mode", 30, O_APPEND, "",
         "matbench: short write: 10 of 47 bytes\n"
         "matbench: cannot write the header record to stdout\n",
         opening.substr(0, 30)},
        {"a file longer than the cut", 30, 0, before,
         "matbench: short write: 10 of 47 bytes\n"
         "matbench: cannot write the header record to stdout\n",
         opening.substr(0, 30) + before.substr(30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TemporaryFile file("matbench_limited");
        std::ofstream(file.path) << c.before;
        const Descriptor output(open(file.path.c_str(), O_WRONLY | c.mode));
        ASSERT_GE(output.fd, 0);
        const Ending r = run({.standard_output = output.fd, .file_size_limit = c.limit});
        EXPECT_TRUE(exited_with(r, 38)) << r.status;
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(file_contents(file.path), c.written);
        EXPECT_LT(r.cpu_seconds, BEFORE_MULTIPLICATION_SECONDS);
    }
}

// A terminal whose output is stopped (as by XOFF, ^S) refuses a
// non-blocking write while it is still a terminal; the diagnostic names its
// device. Stopped, it stays so until restarted, however long the program
// takes to reach its first record.
TEST(UnwritableOutput, RefusingTerminalIsNamedByItsPath) {
    const Descriptor master(posix_openpt(O_RDWR | O_NOCTTY));
    ASSERT_GE(master.fd, 0);
    ASSERT_EQ(grantpt(master.fd), 0);
    ASSERT_EQ(unlockpt(master.fd), 0);
    const std::string device = ptsname(master.fd);
    const Descriptor terminal(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_GE(terminal.fd, 0);
    termios mode{};
    tcgetattr(terminal.fd, &mode);
    cfmakeraw(&mode);
    tcsetattr(terminal.fd, TCSANOW, &mode);
    ASSERT_EQ(tcflow(terminal.fd, TCOOFF), 0);
    ASSERT_EQ(write(terminal.fd, "x", 1), -1) << "a stopped terminal took a byte";
    ASSERT_EQ(errno, EAGAIN);

    const Ending r = run({.standard_output = terminal.fd});
    EXPECT_TRUE(exited_with(r, 38)) << r.status;
    EXPECT_EQ(r.error,
              "matbench: Resource temporarily unavailable\n"
              "matbench: cannot write the size record to " +
                  device + "\n");
}

TEST(UnwritableOutput, PipeWithoutReaderEndsBySigpipeSilently) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const Ending r = run({.standard_output = ends[1]});
    close(ends[1]);
    EXPECT_TRUE(killed_by(r, SIGPIPE)) << r.status;
    EXPECT_EQ(r.error, "");
}

// ---------------------------------------------------------------------------
// Signals during the multiplication: the opening records are out first.

// Standard error as the program wrote it: under emulation without the one
// line that qemu-user adds after it for a signal that dumps core.
std::string program_error(const std::string& error) {
    const std::string note = "qemu: uncaught target signal ";
    const std::size_t at = error.rfind(note);
    const bool last_line =
        at != std::string::npos && (at == 0 || error[at - 1] == '\n') && error.find('\n', at) == error.size() - 1;
    return under_emulation() && last_line ? error.substr(0, at) : error;
}

// Whether the child has ended, leaving it to be waited for.
bool has_ended(const Child& child) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Waits for the child to end within the deadline after the signal just sent
// to it; ends it by SIGKILL when it does not, so that a program that ignores
// a signal, or re-raises it forever, fails the case instead of hanging the
// test until its time limit.
Ending finish_after(Child& child, int signal, const std::string& already_read = {}) {
    const std::chrono::seconds limit = scaled(SIGNAL_DEADLINE);
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
        if (has_ended(child)) {
            return finish(child, already_read);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "still running " << limit.count() << " s after signal " << signal << " (" << strsignal(signal)
                  << "); killed";
    kill(child.pid, SIGKILL);
    Ending ending = finish(child, already_read);
    ending.overran = true;
    return ending;
}

struct Interrupted {
    Ending ending;
    std::string opening;
};

Interrupted interrupt(int signal) {
    Child child = start(Launch{});
    Interrupted result;
    result.opening = read_exactly(child.output, OPENING_BYTES);
    kill(child.pid, signal);
    result.ending = finish_after(child, signal, result.opening);
    return result;
}

TEST(Signals, SigtermAndSigintEndWithStatus1) {
    struct Case {
        int signal;
        const char* message;
    };
    for (const Case c :
         {Case{SIGTERM, "matbench: terminated by SIGTERM\n"}, Case{SIGINT, "matbench: interrupted by SIGINT\n"}}) {
        const Interrupted r = interrupt(c.signal);
        EXPECT_EQ(r.opening, std::string(SIZE_RECORD) + HEADER_RECORD);
        EXPECT_EQ(r.ending.output, r.opening) << "nothing after the opening records";
        EXPECT_TRUE(exited_with(r.ending, 1)) << r.ending.status;
        EXPECT_EQ(r.ending.error, c.message);
    }
}

// Fills a pipe without blocking, so that the next write to it blocks; the
// bytes it took.
std::size_t fill(int writer) {
    const int flags = fcntl(writer, F_GETFL);
    EXPECT_EQ(fcntl(writer, F_SETFL, flags | O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    std::size_t filled = 0;
    for (ssize_t n; (n = write(writer, filler.data(), filler.size())) > 0;) {
        filled += static_cast<std::size_t>(n);
    }
    for (ssize_t n; (n = write(writer, filler.data(), 1)) > 0;) {
        filled += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(fcntl(writer, F_SETFL, flags), 0);
    return filled;
}

// The handlers are in place before the first record: a SIGTERM while the
// program waits to write its size record into a full pipe ends it like one
// during the multiplication.
TEST(Signals, SigtermWhileWritingTheFirstRecord) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const Descriptor reader(ends[0]);
    const Descriptor writer(ends[1]);
    const std::size_t filled = fill(writer.fd);

    Child child = start({.standard_output = writer.fd});
    const bool blocked = blocks_within(child.pid, scaled(STARTUP_LIMIT));
    kill(child.pid, SIGTERM);
    const Ending r = finish_after(child, SIGTERM);
    ASSERT_TRUE(blocked) << "the first write never blocked";
    EXPECT_TRUE(exited_with(r, 1)) << r.status;
    EXPECT_EQ(r.error, "matbench: terminated by SIGTERM\n");
    ASSERT_EQ(fcntl(reader.fd, F_SETFL, O_NONBLOCK), 0);
    std::size_t in_pipe = 0;
    char buffer[4096];
    for (ssize_t n; (n = read(reader.fd, buffer, sizeof buffer)) > 0;) {
        in_pipe += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(in_pipe, filled) << "nothing written after the filler";
}

// Whether a signal is in a set that /proc/PID/status shows in hexadecimal
// ("SigBlk": blocked, "ShdPnd": sent to the process and pending).
bool in_status_set(pid_t pid, const std::string& field, int signal) {
    const std::string status = file_contents("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos) {
        return false;
    }
    const std::uint64_t set = std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
    return ((set >> (signal - 1)) & 1U) != 0;
}

// Signals 1 to 31; the C library keeps the first real-time ones for itself.
constexpr int STANDARD_SIGNALS_END = 32;

bool pending_within(pid_t pid, int signal, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!in_status_set(pid, "ShdPnd", signal) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return in_status_set(pid, "ShdPnd", signal);
}

// A handler runs with every signal blocked that can be: a SIGINT while it
// writes its diagnostic is held, so that one diagnostic is written and the
// run ends as the first signal says. Standard error is a full pipe, so that
// the handler is caught inside its write. An emulator's /proc shows its own
// signal sets, not the program's: there only the ending is checked.
TEST(Signals, HandlersRunWithEverySignalBlocked) {
    struct Case {
        int signal;
        const char* message;
        bool exits;  // with status 1; else killed by the signal
    };
    for (const Case c : {Case{SIGTERM, "matbench: terminated by SIGTERM\n", true},
                         Case{SIGQUIT, "matbench: fatal signal SIGQUIT\n", false}}) {
        SCOPED_TRACE(strsignal(c.signal));
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const Descriptor reader(ends[0]);
        const Descriptor writer(ends[1]);
        const std::size_t filled = fill(writer.fd);

        Child child = start({.standard_error = writer.fd});
        const std::string opening = read_exactly(child.output, OPENING_BYTES);
        kill(child.pid, c.signal);
        const bool blocked = blocks_within(child.pid, scaled(SIGNAL_DEADLINE));
        for (int other = 1; blocked && !under_emulation() && other < STANDARD_SIGNALS_END; ++other) {
            if (other != SIGKILL && other != SIGSTOP) {
                EXPECT_TRUE(in_status_set(child.pid, "SigBlk", other)) << "not blocked: " << strsignal(other);
            }
        }
        kill(child.pid, SIGINT);
        if (blocked && !under_emulation()) {
            EXPECT_TRUE(pending_within(child.pid, SIGINT, scaled(SIGNAL_DEADLINE))) << "SIGINT not held";
        }
        std::string error = read_exactly(reader.fd, filled + std::strlen(c.message));
        const Ending r = finish_after(child, c.signal, opening);
        ASSERT_EQ(fcntl(reader.fd, F_SETFL, O_NONBLOCK), 0);
        char rest[256];
        for (ssize_t n; (n = read(reader.fd, rest, sizeof rest)) > 0;) {
            error.append(rest, static_cast<std::size_t>(n));
        }
        ASSERT_TRUE(blocked) << "the handler's write never blocked";
        ASSERT_GE(error.size(), filled);
        EXPECT_EQ(program_error(error.substr(filled)), c.message);
        EXPECT_TRUE(c.exits ? exited_with(r, 1) : killed_by(r, c.signal)) << r.status;
    }
}

// Only SIGINT keeps a disposition of ignored from the parent: a background
// job of a shell ignores it. SIGTERM, ignored by the parent (trap '' TERM) or
// not, always ends the run with its message and status 1.
TEST(Signals, IgnoredAtStart) {
    const std::vector<int> cases[] = {{SIGINT}, {SIGTERM}, {SIGINT, SIGTERM}};
    for (const auto& ignored : cases) {
        const bool sigint_ignored = std::find(ignored.begin(), ignored.end(), SIGINT) != ignored.end();
        SCOPED_TRACE(ignored.size() == 2 ? "SIGINT and SIGTERM ignored" : sigint_ignored ? "SIGINT" : "SIGTERM");
        Child child = start({.ignored_signals = ignored});
        const std::string opening = read_exactly(child.output, OPENING_BYTES);
        EXPECT_EQ(opening.size(), OPENING_BYTES);
        if (sigint_ignored) {
            kill(child.pid, SIGINT);
            // However late a loaded machine delivers a SIGINT that is not
            // ignored, it comes before the SIGTERM and its message shows.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(has_ended(child)) << "ended by an ignored SIGINT";
        }
        kill(child.pid, SIGTERM);
        const Ending r = finish_after(child, SIGTERM, opening);
        EXPECT_TRUE(exited_with(r, 1)) << r.status;
        EXPECT_EQ(r.error, "matbench: terminated by SIGTERM\n");
    }
}

// The parent still sees the signal that ended the program.
TEST(Signals, FatalSignalsKeepTheirDefaultEnding) {
    struct Case {
        int signal;
        const char* message;
    };
    for (const Case c :
         {Case{SIGSEGV, "matbench: fatal signal SIGSEGV\n"}, Case{SIGILL, "matbench: fatal signal SIGILL\n"},
          Case{SIGFPE, "matbench: fatal signal SIGFPE\n"}, Case{SIGQUIT, "matbench: fatal signal SIGQUIT\n"},
          Case{SIGABRT, "matbench: fatal signal SIGABRT\n"}}) {
        const Interrupted r = interrupt(c.signal);
        if (r.ending.overran) {
            continue;  // failed; a handler run again and again left pages of its diagnostic
        }
        EXPECT_EQ(r.opening.size(), OPENING_BYTES);
        EXPECT_TRUE(killed_by(r.ending, c.signal)) << c.signal << ": " << r.ending.status;
        EXPECT_EQ(program_error(r.ending.error), c.message);
    }
}

}  // namespace
