// The system core: scene bracket, shutdown, the log, initialisation
// failures, quitting, the interrupt-timer thread and the crash handler.
#include "LayerTestSupport.hpp"

#include <SDL.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

using namespace vantr_test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, Clang through __has_feature. diedOf reads the
// constant to accept the sanitizer's own way of ending a process.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test sits in an #if of its own because a preprocessor without __has_feature could not parse
// the call, even behind a defined() check on the same line.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

using System = LayerWindowTest;

TEST_F(System, BeginSceneTwiceReturnsTrueThenFalse)
{
    // Closes a scene the fixture may have left open, so that the next call is sure to open one.
    Vantr_EndScene();
    EXPECT_TRUE(Vantr_BeginScene());
    EXPECT_FALSE(Vantr_BeginScene());
    Vantr_EndScene();
    Vantr_EndScene();  // no scene: nothing
    EXPECT_TRUE(Vantr_BeginScene());
    Vantr_EndScene();
}

TEST_F(System, ShutdownTwiceClosesOnce)
{
    Vantr_Shutdown();
    EXPECT_EQ(Vantr_Window, nullptr);
    Vantr_Shutdown();
    const std::string log = readFile("vantr_test.log");
    EXPECT_EQ(count(log, "---- LOG CLOSED ----\n"), 1u) << log;
    // rfind with position 0 can match only at the start, so this checks that the log begins with
    // these two lines.
    EXPECT_EQ(log.rfind("[Vantor] Initialising Vantor 2.8\n[Vantor] Build date: 1:1\n", 0), 0u) << log;
    // Without the device the scene bracket still brackets, and the functions
    // that need the device do nothing.
    EXPECT_TRUE(Vantr_BeginScene());
    EXPECT_FALSE(Vantr_BeginScene());
    // The flush must empty the batch even though nothing can be drawn. Otherwise splits and
    // vertices would pile up for as long as there is no device.
    draw({colourWord(0x60, 255, 0, 0), xy(0, 0), xy(10, 10)});
    GR_FlushScene();
    EXPECT_EQ(Vantr_SplitIndex, 0);
    EXPECT_EQ(Vantr_VertexCount, 0);
    GR_SwapWindow();
    Vantr_EndScene();
    EXPECT_TRUE(Vantr_BeginScene());
    Vantr_EndScene();
    // The same text as before: neither the second shutdown nor the calls made without a device
    // added a line to the closed log.
    EXPECT_EQ(readFile("vantr_test.log"), log);
}

TEST_F(System, LogLinesAreCutAt4095AndWrittenToTheFileAsTheyStand)
{
    // Longer than the limit and without a newline, so the next message's leading "\n" follows
    // directly after the 4095th character.
    const std::string big(5000, 'a');
    testing::internal::CaptureStdout();
    Vantr_Log_Warning("%s", big.c_str());
    // The conversions arrive as an argument and must come out unchanged. If the finished text were
    // used as a format again, "%d" and "%s" would read arguments that do not exist and "%n" would
    // write to memory.
    Vantr_Log_Message("\n[Vantor] 100%% of %s\n", "%d%s%n");
    // Taken before the shutdown, whose closing line would break the exact comparison below.
    const std::string console = testing::internal::GetCapturedStdout();
    Vantr_Shutdown();
    const std::string log = readFile("vantr_test.log");
    EXPECT_NE(log.find(std::string(4095, 'a') + "\n[Vantor] 100% of %d%s%n\n"), std::string::npos);
    EXPECT_EQ(log.find(std::string(4096, 'a')), std::string::npos);
    EXPECT_EQ(console, std::string(4095, 'a') + "\n[Vantor] 100% of %d%s%n\n");  // not a terminal: no colours
}

TEST_F(System, InterruptThreadTicksAtItsPeriodWithoutSpinning)
{
    // 0.02 s period: about 15 ticks in 0.3 s. The thread sleeps between
    // ticks, so the process uses far less than a core meanwhile.
    const uint32_t before = Vantr_Sys_IntrTickCount();
    timespec cpu0, cpu1;
    // This clock adds up the CPU time of all threads in the process, so a polling timer thread
    // would show close to the full 0.3 s.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    // Unsigned subtraction stays right even if the counter wraps between the two readings.
    const uint32_t ticks = Vantr_Sys_IntrTickCount() - before;
    // Wide bounds around the expected 15, since a busy machine can delay the thread or lengthen
    // the sleep.
    EXPECT_GE(ticks, 5u);
    EXPECT_LE(ticks, 20u);
    // The nanosecond part may be negative: from 1.9 s to 2.1 s it is 1 + (0.1 - 0.9) = 0.2.
    const double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.15) << "the interrupt thread should sleep, not poll";
    uint64_t mark = Vantr_Timer_Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A second argument of 1 also moves the mark to the present. The call with 0 after it
    // therefore measures from here and gives a much shorter time.
    const double elapsed = Vantr_Timer_Elapsed(&mark, 1);
    EXPECT_GE(elapsed, 0.019);
    EXPECT_LT(Vantr_Timer_Elapsed(&mark, 0), elapsed);
    EXPECT_EQ(Vantr_GetVideoMode(), -1);
}

// ---------------------------------------------------------------------------
// Initialisation failures
// ---------------------------------------------------------------------------
class EnvOverride {
public:
    // Sets a variable for the lifetime of the object, or removes it when the value is null.
    EnvOverride(const char* name, const char* value) : name_(name)
    {
        // The old value is copied before the change because setenv and unsetenv may invalidate the
        // pointer getenv returned.
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvOverride()
    {
        // had_ tells a variable that was not set from one set to an empty string, and the former
        // is removed again.
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

struct InitFailure {
    const char* what;
    std::vector<std::pair<const char*, const char*>> environment;
    // Null when all OpenGL entry points are to be found.
    const char* missingEntryPoint;
    // Expected one straight after the other in this order, from the innermost failure outwards.
    std::vector<std::string> lines;
};

TEST(LayerInitFailure, IsLoggedAndLeavesNoWindow)
{
    const InitFailure cases[] = {
        // SDL would otherwise fall back to its off-screen driver.
        {"no display", {{"DISPLAY", nullptr}, {"SDL_VIDEODRIVER", "x11"}}, nullptr,
         {"[Vantor] [Vantr_Initialise] - Failed to initialise SDL\n"}},
        {"a video driver without OpenGL", {{"SDL_VIDEODRIVER", "dummy"}}, nullptr,
         {"[Vantor] [GR_InitialiseGLContext] - Failed to initialise SDL window!\n",
          "[Vantor] [GR_InitialiseRender] - Failed to Initialise GL Context!\n",
          "[Vantor] [Vantr_Initialise] - Failed to Intialise Window\n"}},
        {"a missing OpenGL entry point", {}, "glBlitFramebuffer",
         {"[Vantor] [GR_InitialiseRender] - Failed to Intialise GL extensions\n",
          "[Vantor] [Vantr_Initialise] - Failed to Intialise Window\n"}},
    };
    for (const InitFailure& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so the log of the one before cannot satisfy the checks.
        TempWorkDir dir;
        setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
        // Held by pointer because a growing vector would copy the objects and destroy the
        // originals, and each destructor would put the old environment back too early.
        std::vector<std::unique_ptr<EnvOverride>> env;
        for (auto [name, value] : c.environment) env.push_back(std::make_unique<EnvOverride>(name, value));
        Vantr_GL_SetMissingForTesting(c.missingEntryPoint);
        Vantr_CreateHidden = 1;
        testing::internal::CaptureStdout();
        Vantr_Initialise("vantr_fail", 320, 240, 0);
        // Noted before Vantr_Shutdown, which clears Vantr_Window itself and would hide a window
        // left by the failed start.
        const bool noWindow = Vantr_Window == nullptr;
        Vantr_Shutdown();  // after a failed start: nothing left to do
        const std::string console = testing::internal::GetCapturedStdout();
        // Reset ahead of the checks, since this setting is global and would make later starts fail
        // too.
        Vantr_GL_SetMissingForTesting(nullptr);
        EXPECT_TRUE(noWindow);
        EXPECT_FALSE(Vantr_GL_Loaded());
        const std::string log = readFile("vantr_fail.log");
        std::string expected;
        // Joined into one string, so a missing line, a different order or a stray line in between
        // fails the search.
        for (const std::string& line : c.lines) expected += line;
        EXPECT_NE(log.find(expected), std::string::npos) << log;
        EXPECT_NE(console.find(expected), std::string::npos) << console;
        EXPECT_EQ(count(log, "---- LOG CLOSED ----\n"), 1u) << log;
    }
    Vantr_CreateHidden = 0;
}

// A link or a FIFO at "<title>.log": never written through, never waited on;
// one line on standard error (not among the log lines on standard output)
// says so and the layer starts without its log file.
TEST(LayerLog, ALinkOrAFifoAtTheLogNameIsLeftAloneAndTheLayerStartsWithoutIt) {
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* reason;
    } cases[] = {
        {"a link", [] { std::filesystem::create_symlink("victim.txt", "vantr_log.log"); },
         "it is a symbolic link, which is not followed"},
        {"a dangling link", [] { std::filesystem::create_symlink("absent/new.txt", "vantr_log.log"); },
         "it is a symbolic link, which is not followed"},
        {"a FIFO", [] { ASSERT_EQ(mkfifo("vantr_log.log", 0644), 0); }, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempWorkDir dir;
        setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
        { std::ofstream("victim.txt") << "precious"; }
        // Planted after victim.txt exists and before the layer starts, so the start finds the name
        // already taken.
        c.plant();
        Vantr_CreateHidden = 1;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Opening a FIFO for writing normally blocks until someone reads from it, so a layer that
        // simply opened the name would hang here.
        Vantr_Initialise("vantr_log", 160, 120, 0);
        const bool started = Vantr_Window != nullptr;
        Vantr_Shutdown();
        const std::string errors = testing::internal::GetCapturedStderr();
        const std::string console = testing::internal::GetCapturedStdout();
        Vantr_CreateHidden = 0;
        EXPECT_TRUE(started);
        const std::string line = std::string("[Vantor] [Vantr_Log_Initialise] - Error - cannot create log file ") +
                                 "'vantr_log.log': " + c.reason + "\n";
        // Compared as a whole: standard error carries this one line and nothing else.
        EXPECT_EQ(errors, line);
        EXPECT_EQ(console.find("cannot create log file"), std::string::npos) << console;
        // Log lines still reach standard output when there is no file.
        EXPECT_NE(console.find("---- LOG CLOSED ----\n"), std::string::npos) << console;
        EXPECT_EQ(readFile("victim.txt"), "precious");
        // The dangling link points into this folder, which must not be created on its behalf.
        EXPECT_FALSE(std::filesystem::exists("absent"));
    }
}

// The log is a new file put in place of the last one: a file with another
// name at "<title>.log" (a hard link) keeps its bytes under that name.
TEST(LayerLog, AHardLinkAtTheLogNameKeepsItsBytes) {
    TempWorkDir dir;
    setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
    { std::ofstream("card.mcr") << "precious"; }
    // Both names now refer to the same file, so truncating the log in place would also wipe
    // card.mcr.
    std::filesystem::create_hard_link("card.mcr", "vantr_log.log");
    Vantr_CreateHidden = 1;
    testing::internal::CaptureStdout();
    Vantr_Initialise("vantr_log", 160, 120, 0);
    const bool started = Vantr_Window != nullptr;
    Vantr_Shutdown();
    testing::internal::GetCapturedStdout();
    Vantr_CreateHidden = 0;
    EXPECT_TRUE(started);
    EXPECT_EQ(readFile("card.mcr"), "precious");
    EXPECT_EQ(readFile("vantr_log.log").rfind("[Vantor] Initialising Vantor 2.8\n", 0), 0u);
    // A count of 1 shows that the log is a separate file and no longer shares its content with
    // card.mcr.
    EXPECT_EQ(std::filesystem::hard_link_count("vantr_log.log"), 1u);
}

// ---------------------------------------------------------------------------
// Quitting: status 0 from the event pump, through the hook when one is set
// ---------------------------------------------------------------------------
void quitHook(void* text)
{
    // Standard error, because that is the stream EXPECT_EXIT matches its pattern against.
    std::fputs(static_cast<const char*>(text), stderr);
}

// Runs in the child process of a death test. Both failure paths abort, and death by SIGABRT cannot
// be mistaken for the exit status the tests expect.
[[noreturn]] void runUntilQuit(bool withHook, Uint32 eventType)
{
    setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
    Vantr_CreateHidden = 1;
    Vantr_Initialise("vantr_quit", 160, 120, 0);
    if (!Vantr_Window) std::abort();
    // Static, so the pointer handed to the layer stays valid independently of this stack frame.
    static char text[] = "quit hook: guest stopped\n";
    if (withHook) Vantr_SetQuitHook(quitHook, text);
    SDL_Event event{};
    if (eventType == SDL_WINDOWEVENT) {
        event.type = SDL_WINDOWEVENT;
        event.window.event = SDL_WINDOWEVENT_CLOSE;
        // A window event names its window by SDL's id, here that of the layer's own window.
        event.window.windowID = SDL_GetWindowID(Vantr_Window);
    } else {
        event.type = eventType;
    }
    SDL_PushEvent(&event);
    Vantr_UpdateInput();
    std::abort();  // not reached: the pump ends the process
}

TEST(LayerQuit, QuitEventEndsTheProcessWithStatusZero)
{
    TempWorkDir dir;
    EXPECT_EXIT(runUntilQuit(false, SDL_QUIT), testing::ExitedWithCode(0), "");
    // The child inherits the working folder, so the log it wrote can be read here after its death.
    EXPECT_EQ(count(readFile("vantr_quit.log"), "---- LOG CLOSED ----\n"), 1u);
}

TEST(LayerQuit, WindowCloseRunsTheQuitHookFirst)
{
    TempWorkDir dir;
    EXPECT_EXIT(runUntilQuit(true, SDL_WINDOWEVENT), testing::ExitedWithCode(0), "quit hook: guest stopped");
}

// The exit-status hook decides the status, after the layer has shut down
// (its log is closed by then).
int exitStatusAfterShutdown(void*) {
    std::fputs(Vantr_Window == nullptr ? "status hook: after shutdown\n" : "status hook: too early\n", stderr);
    // Differs from the 0 of an ordinary quit, so the test can tell that the hook chose the status.
    return 3;
}

TEST(LayerQuit, TheExitStatusHookGivesTheStatusAfterTheShutdown) {
    TempWorkDir dir;
    EXPECT_EXIT(
        {
            Vantr_SetExitStatusHook(exitStatusAfterShutdown, nullptr);
            runUntilQuit(true, SDL_WINDOWEVENT);
        },
        testing::ExitedWithCode(3), "quit hook: guest stopped\nstatus hook: after shutdown\n");
    // Running the hook after the shutdown must not close the log a second time.
    EXPECT_EQ(count(readFile("vantr_quit.log"), "---- LOG CLOSED ----\n"), 1u);
}

// ---------------------------------------------------------------------------
// Crash handler
// ---------------------------------------------------------------------------
__attribute__((noinline, no_sanitize("undefined", "address"))) void touch(volatile int* p, bool write)
{
    // The volatile access keeps the compiler from dropping a read whose result is unused. With the
    // sanitizers' checks switched off for this function, the fault comes from the processor and
    // reaches the layer's handler.
    if (write)
        *p = 1;
    else
        (void)*p;
}

[[noreturn]] void crash(bool write)
{
    setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
    Vantr_CreateHidden = 1;
    Vantr_Initialise("vantr_crash", 160, 120, 0);
    // The pointer itself is volatile too, so the compiler cannot see that it is null and optimise
    // the access away.
    volatile int* volatile p = nullptr;
    touch(p, write);
    // Reached only if the access did not fault. The process then dies of SIGABRT, which diedOfSegv
    // rejects.
    std::abort();
}

// EXPECT_EXIT calls its predicate with the raw wait status alone, so the expected signal has to be
// a template argument.
template <int Signal>
bool diedOf(int status)
{
    if (WIFSIGNALED(status) && WTERMSIG(status) == Signal) return true;
    // Under AddressSanitizer its own handler takes the re-raised signal and exits.
    return kSanitized && WIFEXITED(status) && WEXITSTATUS(status) != 0;
}
constexpr auto diedOfSegv = diedOf<SIGSEGV>;

TEST(LayerCrash, WriteThroughNullIsReportedThenTheSignalKillsTheProcess)
{
    TempWorkDir dir;
    // The pattern is a regular expression, hence the escaped parentheses. "(nil)" is how glibc
    // prints a null pointer with %p.
    EXPECT_EXIT(crash(true), diedOfSegv,
                "ACCESS VIOLATION \\(0xc0000005\\)\nAddress: 0x[0-9a-f]+\n\n\nThe thread attempted to write to an "
                "inaccessible address \\(nil\\)\nMinidump 'vantr_crash.dmp' will be saved.");
    // The dump was written by the child and outlives it, because the temporary folder belongs to
    // the parent.
    const std::string dump = readFile("vantr_crash.dmp");
    EXPECT_NE(dump.find("The thread attempted to write to an inaccessible address (nil)"), std::string::npos);
    // Signal 11 is SIGSEGV on Linux, and rip in the next check is the x86-64 instruction pointer,
    // so these checks are tied to that platform.
    EXPECT_NE(dump.find("signal 11"), std::string::npos);
    EXPECT_NE(dump.find("rip 0x"), std::string::npos);
    EXPECT_NE(dump.find("Backtrace:"), std::string::npos);
    EXPECT_NE(dump.find("Maps:"), std::string::npos);
    // Linux gives this label to the main thread's stack in its list of memory mappings.
    EXPECT_NE(dump.find("[stack]"), std::string::npos);
}

TEST(LayerCrash, ReadThroughNullUsesTheReadForm)
{
    TempWorkDir dir;
    EXPECT_EXIT(crash(false), diedOfSegv, "The thread attempted to read the inaccessible data at \\(nil\\)");
}

TEST(LayerCrash, ExceptionNames)
{
    EXPECT_STREQ(Vantr_ExceptionName(0xC0000005u), "ACCESS VIOLATION");
    EXPECT_STREQ(Vantr_ExceptionName(0xC0000094u), "INT DIVIDE BY ZERO");
    EXPECT_STREQ(Vantr_ExceptionName(0xC00000FDu), "STACK OVERFLOW");
    EXPECT_STREQ(Vantr_ExceptionName(0x80000004u), "SINGLE STEP");
    // Codes without a name of their own get a fallback text.
    EXPECT_STREQ(Vantr_ExceptionName(0x12345678u), "Unknown exception");
}

[[noreturn]] void divideByZero()
{
    Vantr_CreateHidden = 1;
    setenv("SDL_VIDEODRIVER", "dummy", 1);  // the handler is installed before the window
    Vantr_Initialise("vantr_fpe", 160, 120, 0);
    Vantr_InstallCrashHandler();
    // raise() delivers the signal without any faulting instruction, so nothing says which
    // arithmetic error occurred. The report therefore shows 0xc0000090 and not the divide-by-zero
    // code 0xc0000094.
    raise(SIGFPE);
    std::abort();
}

TEST(LayerCrash, SentSignalIsNamedAndReRaised)
{
    TempWorkDir dir;
    // A sent SIGFPE carries no fault code: it is reported and raised again.
    EXPECT_EXIT(divideByZero(), diedOf<SIGFPE>, "\\(0xc0000090\\)");
}

} // namespace

namespace {

[[noreturn]] void crashOnOwnThread()
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    Vantr_CreateHidden = 1;
    Vantr_Initialise("vantr_thread", 160, 120, 0);  // fails at the window, after the handler is in place
    Vantr_InstallCrashHandler();
    std::thread worker([] {
        // Called on the thread that is about to fault, and before the fault.
        Vantr_Crash_PrepareThread();
        volatile int* volatile p = nullptr;
        touch(p, true);
    });
    // The signal ends the whole process, so join() does not return when the handler works. The
    // abort below covers the case where the access does not fault.
    worker.join();
    std::abort();
}

TEST(LayerCrash, CallerThreadsAreReportedToo)
{
    TempWorkDir dir;
    EXPECT_EXIT(crashOnOwnThread(), diedOfSegv, "write to an inaccessible address \\(nil\\)");
}

} // namespace
