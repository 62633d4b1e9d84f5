// The built program at its process boundary: what it writes, to which
// descriptor, and how it ends, with closed, full, broken and terminal outputs
// and with signals.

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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

struct Launch {
    std::string program = matbench_path();  // looked up in PATH when it has no slash
    std::vector<std::string> arguments = {};
    std::vector<std::string> environment = {};
    int standard_output = -1;  // a descriptor to hand over; -1: a pipe to the test
    bool close_standard_output = false;
    bool ignore_sigint = false;
    rlim_t file_size_limit = RLIM_INFINITY;
};

struct Child {
    pid_t pid = -1;
    int output = -1;  // read end of standard output, when it is a pipe
    int error = -1;   // read end of standard error
};

struct Ending {
    int status = 0;
    double cpu_seconds = 0.0;
    std::string output;
    std::string error;
};

[[noreturn]] void exec_child(const Launch& launch, const std::vector<char*>& argv, const std::vector<char*>& envp) {
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, launch.ignore_sigint ? SIG_IGN : SIG_DFL);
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
    int err[2];
    if (launch.standard_output < 0 && !launch.close_standard_output) {
        EXPECT_EQ(pipe(out), 0);
    }
    EXPECT_EQ(pipe(err), 0);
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
        dup2(err[1], STDERR_FILENO);
        exec_child(launch, argv, envp);
    }
    Child child{pid, out[0], err[0]};
    if (out[1] >= 0) {
        close(out[1]);
    }
    close(err[1]);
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
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
// in the environment, traced for its writes and timer readings where strace
// is available.

class NormalRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Launch launch;
        launch.arguments = {"--help", "-n", "4096", "extra"};
        launch.environment = {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8", "LC_NUMERIC=de_DE.UTF-8"};
        if (std::system("strace -V >/dev/null 2>&1") == 0) {
            TRACE_LOG = ::testing::TempDir() + "matbench_syscalls.log";
            // strace runs the program with the same arguments and reports
            // its exit status as its own.
            launch.arguments.insert(launch.arguments.begin(), {"-qq", "-e", "trace=write,times", "-e", "signal=none",
                                                               "-o", TRACE_LOG, launch.program});
            launch.program = "strace";
            // A sanitized build's leak check refuses to run under a tracer.
            launch.environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
        }
        RESULT = new Ending(run(launch));
    }
    static void TearDownTestSuite() { delete RESULT; }

    static inline Ending* RESULT = nullptr;
    static inline std::string TRACE_LOG;  // empty when the run was not traced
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

// The rate is the operation count over the reported seconds.
TEST_F(NormalRun, RateAgreesWithTheSeconds) {
    const auto lines = lines_of(RESULT->output);
    ASSERT_EQ(lines.size(), 4U);
    const double seconds = std::stod(lines[2].substr(20, 10));
    const double rate = std::stod(lines[3].substr(0, 10));
    ASSERT_GT(seconds, 0.0);
    EXPECT_NEAR(rate, 17.179869184 / seconds, 0.0011 + 17.179869184 / seconds * 0.0005 / seconds);
}

TEST_F(NormalRun, MakesFourWritesAroundTheTimerReadings) {
    if (TRACE_LOG.empty()) {
        GTEST_SKIP() << "strace is not available";
    }
    std::ifstream log(TRACE_LOG);
    std::vector<std::string> calls;
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("write(", 0) == 0) {
            calls.push_back(line.substr(0, 8));
        } else if (line.rfind("times(", 0) == 0) {
            calls.push_back("times");
        }
    }
    const std::vector<std::string> expected{"write(1,", "write(1,", "times", "times", "write(1,", "write(1,"};
    EXPECT_EQ(calls, expected);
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

// A file that takes only part of the first record: the rest is not retried,
// and the report is not passed off as complete.
TEST(UnwritableOutput, ShortWriteEndsWith38) {
    const std::string path = ::testing::TempDir() + "matbench_short_write.txt";
    const Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_GE(file.fd, 0);
    const Ending r = run({.standard_output = file.fd, .file_size_limit = 10});
    EXPECT_TRUE(exited_with(r, 38)) << r.status;
    EXPECT_EQ(r.error,
              "matbench: short write: 10 of 20 bytes\n"
              "matbench: cannot write the size record to stdout\n");
    std::ifstream written(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), std::string(SIZE_RECORD).substr(0, 10));
    std::remove(path.c_str());
}

// A terminal whose output queue is full refuses a non-blocking write while it
// is still a terminal; the diagnostic names its device.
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
    // The queue drains into the master side asynchronously: fill it until it
    // takes not even one byte more after a pause.
    const std::string filler(4096, 'x');
    bool took_more = true;
    while (took_more) {
        took_more = false;
        for (std::size_t chunk = filler.size(); chunk > 0; chunk /= 2) {
            while (write(terminal.fd, filler.data(), chunk) > 0) {
                took_more = true;
            }
            ASSERT_EQ(errno, EAGAIN);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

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

struct Interrupted {
    Ending ending;
    std::string opening;
};

Interrupted interrupt(int signal) {
    Child child = start(Launch{});
    Interrupted result;
    result.opening = read_exactly(child.output, OPENING_BYTES);
    kill(child.pid, signal);
    result.ending = finish(child, result.opening);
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

TEST(Signals, SigintIgnoredAtStartStaysIgnored) {
    Child child = start({.ignore_sigint = true});
    const std::string opening = read_exactly(child.output, OPENING_BYTES);
    ASSERT_EQ(opening.size(), OPENING_BYTES);
    kill(child.pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << "ended by an ignored SIGINT";
    kill(child.pid, SIGTERM);
    const Ending r = finish(child, opening);
    EXPECT_TRUE(exited_with(r, 1)) << r.status;
    EXPECT_EQ(r.error, "matbench: terminated by SIGTERM\n");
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
        EXPECT_EQ(r.opening.size(), OPENING_BYTES);
        EXPECT_TRUE(killed_by(r.ending, c.signal)) << c.signal << ": " << r.ending.status;
        EXPECT_EQ(program_error(r.ending.error), c.message);
    }
}

}  // namespace
