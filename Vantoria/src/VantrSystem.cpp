// System core: initialisation and shutdown, the event pump, the scene
// bracket, the levelled log and the interrupt-timer thread.
#include "Vantoria/Vantoria.h"
#include "Vantoria/VantrPad.h"
#include "VantrGL.h"
#include "VantrInternal.h"

#include <SDL.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

// Brings the SDL-based system up and down, and between the two pumps events, brackets scenes,
// writes the log and keeps a timer thread ticking. Vantr_Initialise starts the parts in order of
// dependence, and a failed step hands over to Vantr_Shutdown, which releases whatever exists by
// testing the shared handles and flags. Vantr_BeginScene and Vantr_UpdateInput both pump events
// first, so either can end the process through Vantr_Sys_Exit. The timer thread shares a mutex, a
// stop flag and a tick counter with the rest.
SDL_Window* Vantr_Window = nullptr;
// Kept current by resize events and by the fullscreen toggle.
int32_t Vantr_WindowSize[2] = {0, 0};
int32_t Vantr_CreateHidden = 0;
int32_t Vantr_FilteringMode = 0;
const char* Vantr_Title = "Vantor";
// Zero selects 60 ticks a second; any other value, the initial -1 included, selects 50. The timer
// thread reads it once, at its start.
int32_t Vantr_VideoMode = -1;

namespace {

// Log
FILE* g_logFile = nullptr;
// Holds one formatted line for both console and file; longer text is cut to 4095 characters.
char g_logLine[4096];
// Keeps whole lines together on standard output and standard error, and covers the two console
// flags below.
std::mutex g_consoleLock;
bool g_consoleChecked = false;
bool g_consoleColours = false;

// Scene and keys
uint8_t g_sceneBegun = 0;
// Follows the Alt key events so that Vantr_UpdateInput can keep key combinations with Alt away
// from the pads.
int32_t g_altHeld = 0;

// Interrupt thread
SDL_Thread* g_intrThread = nullptr;
// Held by the timer thread around its callback. It has to exist before that thread starts and
// outlive it.
SDL_mutex* g_layerMutex = nullptr;
std::atomic<uint8_t> g_intrStop{0};
std::atomic<uint32_t> g_intrTicks{0};
uint64_t g_intrMark = 0;
void (*g_vblankCallback)() = nullptr;

// Lifecycle
bool g_sdlInitialised = false;
bool g_exitRegistered = false;
Vantr_QuitHook g_quitHook = nullptr;
void* g_quitHookUser = nullptr;
Vantr_ExitStatusHook g_exitStatusHook = nullptr;
void* g_exitStatusHookUser = nullptr;
Vantr_FailureHook g_failureHook = nullptr;
void* g_failureHookUser = nullptr;

// Indexed by log level, so the order must match the levels 0 to 3 given to the logging functions.
const char* const kAnsiColour[4] = {"\033[37m", "\033[96m", "\033[93m", "\033[91m"};

// The caller must hold g_consoleLock. The answer is worked out once, so later changes to the
// environment variables have no effect.
void checkConsole()
{
    if (g_consoleChecked) return;
    g_consoleChecked = true;
    const char* term = std::getenv("TERM");
    // An unset TERM does not rule colours out, but "dumb" does, and so does NO_COLOR with any
    // value, even an empty one.
    g_consoleColours = isatty(1) && !(term && std::strcmp(term, "dumb") == 0) && !std::getenv("NO_COLOR");
}

int intrThreadMain(void*)
{
    Vantr_Crash_PrepareThread();
    const double period = Vantr_VideoMode != 0 ? 0.02 : 1.0 / 60.0;
    // The fraction is cut off: 1/60 s becomes 16666666 ns, and 0.02 s is 20000000 ns.
    const uint64_t periodNs = static_cast<uint64_t>(period * 1e9);
    uint64_t deadline = Vantr_Timer_Now();
    g_intrMark = deadline;
    while (!g_intrStop.load(std::memory_order_acquire)) {
        // Deadlines advance by a fixed step from the previous deadline, not from the time of
        // waking, so small delays do not add up to drift.
        deadline += periodNs;
        timespec ts{static_cast<time_t>(deadline / 1000000000ull), static_cast<long>(deadline % 1000000000ull)};
        // Sleeping to an absolute time lets an interrupted sleep be repeated with the same ts
        // without becoming longer. The clock has to be the one Vantr_Timer_Now reads.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        // Tested again because a stop may have been requested during the sleep; the callback is
        // then not run once more.
        if (g_intrStop.load(std::memory_order_acquire)) break;
        SDL_LockMutex(g_layerMutex);
        if (g_vblankCallback) g_vblankCallback();
        SDL_UnlockMutex(g_layerMutex);
        g_intrTicks.fetch_add(1, std::memory_order_relaxed);
        // With a 20 ms period and a deadline of 1000 ms, waking at 1015 keeps the next deadline at
        // 1020, while waking at 1050 moves it to 1070.
        const uint64_t now = Vantr_Timer_Now();
        // After a long stall start again from now instead of ticking in a burst.
        if (now > deadline + periodNs) deadline = now;
        g_intrMark = deadline;
    }
    return 0;
}

// The mutex comes first because the new thread locks it. On failure nothing is undone here; the
// caller runs Vantr_Shutdown, which frees a mutex left behind.
bool initialiseCore()
{
    g_layerMutex = SDL_CreateMutex();
    if (!g_layerMutex) {
        Vantr_Log_Error("[Vantor] [%s] - SDL_CreateMutex failed: %s\n", "Vantr_Sys_InitialiseCore", SDL_GetError());
        return false;
    }
    // An earlier shutdown leaves the flag at 1, and a thread started after it would end at once.
    g_intrStop.store(0);
    g_intrThread = SDL_CreateThread(intrThreadMain, "vantr_intr", nullptr);
    if (!g_intrThread) {
        Vantr_Log_Error("[Vantor] [%s] - SDL_CreateThread failed: %s\n", "Vantr_Sys_InitialiseCore", SDL_GetError());
        return false;
    }
    return true;
}

// A line for the person at the console about something that went wrong,
// kept apart from the log lines on standard output.
void writeErrorLine(const char* line) {
    std::lock_guard<std::mutex> lock(g_consoleLock);
    std::fputs(line, stderr);
    std::fflush(stderr);
}

void logInitialise()
{
    char path[4096];
    std::snprintf(path, sizeof path, "%s.log", Vantr_Title);
    char reason[256] = "";
    g_logFile = Vantr_File_OpenLog(path, reason, sizeof reason);
    if (!g_logFile) {
        // A file that cannot be written is the user's to mend: standard
        // error, where the program's other file errors go.
        char line[sizeof path + sizeof reason + 96];
        // The buffer holds the longest path and reason together with the fixed text, so the
        // message is not cut. The program then runs on without a log file.
        std::snprintf(line, sizeof line, "[Vantor] [%s] - Error - cannot create log file '%s': %s\n",
                      "Vantr_Log_Initialise", path, reason);
        writeErrorLine(line);
    }
}

void shutdownAtExit() { Vantr_Shutdown(); }

void toggleFullscreen()
{
    // The desktop fullscreen flag includes the plain fullscreen bit, so this one test recognises
    // both kinds.
    const uint32_t flags = SDL_GetWindowFlags(Vantr_Window);
    const uint32_t wanted = (flags & SDL_WINDOW_FULLSCREEN) ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP;
    if (SDL_SetWindowFullscreen(Vantr_Window, wanted) == 0) {
        // Read back only after the switch succeeded; on failure the recorded size still fits the
        // window.
        SDL_GetWindowSize(Vantr_Window, &Vantr_WindowSize[0], &Vantr_WindowSize[1]);
        SDL_GL_SetSwapInterval(0);
    }
}

// These keys act on release, so key repeat while one is held down cannot trigger them again.
void handleKeyUp(SDL_Scancode code)
{
    switch (code) {
    case SDL_SCANCODE_F3:
        Vantr_FilteringMode ^= 1;
        Vantr_Log_Warning("[Vantor] filtering mode: %d\n", Vantr_FilteringMode);
        break;
    case SDL_SCANCODE_F4:
        // Cycles 1, 2, 3 and back to 1: from 3 the remainder is 0, which the next line turns into
        // 1.
        Vantr_KeyboardPortMask = (Vantr_KeyboardPortMask + 1) % 4;
        if (Vantr_KeyboardPortMask == 0) Vantr_KeyboardPortMask = 1;
        Vantr_Log_Warning("[Vantor] Active keyboard controller: %d\n", Vantr_KeyboardPortMask);
        break;
    case SDL_SCANCODE_F12:
        Vantr_Log_Warning("[Vantor] Saving screenshot...\n");
        GR_RequestScreenshot();
        break;
    default:
        break;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Timer
// ---------------------------------------------------------------------------
uint64_t Vantr_Timer_Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

double Vantr_Timer_Elapsed(uint64_t* mark, int32_t reset)
{
    const uint64_t now = Vantr_Timer_Now();
    // The difference is taken as signed, so a mark that lies in the future gives a small negative
    // time and not an enormous one.
    const double seconds = static_cast<double>(static_cast<int64_t>(now - *mark)) / 1e9;
    // Stores the same reading that was measured, so successive intervals join without a gap.
    if (reset) *mark = now;
    return seconds;
}

// Relaxed order is enough because the count stands alone and publishes no other data. It wraps
// after 32 bits, so compare ticks by unsigned difference.
uint32_t Vantr_Sys_IntrTickCount() { return g_intrTicks.load(std::memory_order_relaxed); }

int32_t Vantr_GetVideoMode() { return Vantr_VideoMode; }

// ---------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------
void Vantr_Log_WriteConsole(int32_t level, const char* text)
{
    std::lock_guard<std::mutex> lock(g_consoleLock);
    checkConsole();
    // The range test also guards the colour table: a level outside 0 to 3 is printed plain.
    if (g_consoleColours && level >= 0 && level <= 3) {
        std::fputs(kAnsiColour[level], stdout);
        std::fputs(text, stdout);
        std::fputs("\033[0m", stdout);
    } else {
        std::fputs(text, stdout);
    }
    std::fflush(stdout);
}

void Vantr_Log_VPrint(int32_t level, const char* format, va_list args)
{
    std::vsnprintf(g_logLine, sizeof g_logLine, format, args);
    Vantr_Log_WriteConsole(level, g_logLine);
    // Left in the stream's buffer here; Vantr_BeginScene flushes it when a scene opens, which
    // spares a disk write per line.
    if (g_logFile) std::fwrite(g_logLine, 1, std::strlen(g_logLine), g_logFile);
}

#define VANTR_LOG_ENTRY(name, level)          \
    void name(const char* format, ...)        \
    {                                         \
        va_list args;                         \
        va_start(args, format);               \
        Vantr_Log_VPrint(level, format, args); \
        va_end(args);                         \
    }
// The four functions differ only in the level they pass, which selects the console colour and is
// not written to the file.
VANTR_LOG_ENTRY(Vantr_Log_Message, 0)
VANTR_LOG_ENTRY(Vantr_Log_Info, 1)
VANTR_LOG_ENTRY(Vantr_Log_Warning, 2)
VANTR_LOG_ENTRY(Vantr_Log_Error, 3)
#undef VANTR_LOG_ENTRY

// ---------------------------------------------------------------------------
// Initialisation and shutdown
// ---------------------------------------------------------------------------
void Vantr_Initialise(const char* title, int32_t width, int32_t height, int32_t fullscreen)
{
    // Must precede logInitialise, which builds the file name from it. Only the pointer is kept, so
    // the caller's string has to stay valid.
    Vantr_Title = title ? title : "Vantor";
    Vantr_InstallCrashHandler();
    logInitialise();
    Vantr_Log_Info("[Vantor] Initialising Vantor %d.%d\n", 2, 8);
    Vantr_Log_Info("[Vantor] Build date: %s:%s\n", "1", "1");

    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        Vantr_Log_Error("[Vantor] [%s] - Failed to initialise SDL\n", "Vantr_Initialise");
        Vantr_Shutdown();
        return;
    }
    // Set only after success, because Vantr_Shutdown uses it to decide whether SDL has to be quit.
    g_sdlInitialised = true;
    if (!GR_InitialiseRender(title, width, height, fullscreen)) {
        Vantr_Log_Error("[Vantor] [%s] - Failed to Intialise Window\n", "Vantr_Initialise");
        Vantr_Shutdown();
        return;
    }
    if (!initialiseCore()) {
        Vantr_Log_Error("[Vantor] [%s] - Failed to Intialise Vantor Core.\n", "Vantr_Initialise");
        Vantr_Shutdown();
        return;
    }
    if (!GR_InitialisePSX()) {
        Vantr_Log_Error("[Vantor] [%s] - Failed to Intialise PSX.\n", "Vantr_Initialise");
        Vantr_Shutdown();
        return;
    }
    Vantr_Pad_SetDefaultBindings();
    Vantr_Pad_InitSystem();
    // Exit handlers cannot be withdrawn, so the flag keeps a second initialisation from
    // registering another.
    if (!g_exitRegistered) {
        g_exitRegistered = true;
        std::atexit(shutdownAtExit);
    }
    SDL_ShowCursor(0);
}

// Releases in reverse order of dependence and clears each handle as it goes, which is what allows
// repeated calls and a later initialisation.
void Vantr_Shutdown()
{
    // Anything left from a full or a failed initialisation is released once;
    // a second call finds nothing and returns.
    if (!Vantr_Window && !g_sdlInitialised && !g_logFile && !g_intrThread && !g_layerMutex) return;

    if (g_intrThread) {
        g_intrStop.store(1, std::memory_order_release);
        // Waits for the thread to leave its loop, which can take the rest of a tick because the
        // sleep is not cut short. The mutex may be destroyed only after this.
        SDL_WaitThread(g_intrThread, nullptr);
        g_intrThread = nullptr;
    }
    if (g_layerMutex) {
        SDL_DestroyMutex(g_layerMutex);
        g_layerMutex = nullptr;
    }
    // OpenGL objects go while their context is current, then the context,
    // then the window.
    GR_Shutdown();
    if (Vantr_Window) {
        SDL_DestroyWindow(Vantr_Window);
        Vantr_Window = nullptr;
    }
    Vantr_Pad_Shutdown();
    if (g_sdlInitialised) {
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        SDL_Quit();
        g_sdlInitialised = false;
    }
    // Without these resets, a later initialisation would believe a scene was already open or Alt
    // still held.
    g_sceneBegun = 0;
    g_altHeld = 0;
    Vantr_UninstallCrashHandler();
    // Logged before the file is closed, so that it becomes the file's last line.
    Vantr_Log_Warning("---- LOG CLOSED ----\n");
    if (g_logFile) {
        std::fclose(g_logFile);
        g_logFile = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Quitting
// ---------------------------------------------------------------------------
void Vantr_SetQuitHook(Vantr_QuitHook hook, void* user)
{
    g_quitHook = hook;
    g_quitHookUser = user;
}

void Vantr_SetExitStatusHook(Vantr_ExitStatusHook hook, void* user) {
    g_exitStatusHook = hook;
    g_exitStatusHookUser = user;
}

void Vantr_SetFailureHook(Vantr_FailureHook hook, void* user) {
    g_failureHook = hook;
    g_failureHookUser = user;
}

// The line goes out exactly as given, so it must bring its own line break. It reaches standard
// error and the log file directly, while the hook receives the two parts separately.
void Vantr_ReportFailure(const char* what, const char* reason, const char* line) {
    writeErrorLine(line);
    if (g_logFile) std::fputs(line, g_logFile);
    if (g_failureHook) g_failureHook(g_failureHookUser, what, reason);
}

void Vantr_Sys_Exit()
{
    // Static destructors must not run while other threads may still use
    // them: the hook stops the caller's threads, then the process ends here.
    if (g_quitHook) g_quitHook(g_quitHookUser);
    Vantr_Shutdown();
    // Asked after the shutdown, so a failure reported while closing down can still affect the
    // status. Without a hook the status is 0.
    const int status = g_exitStatusHook ? g_exitStatusHook(g_exitStatusHookUser) : 0;
    // _exit runs no exit handlers and flushes no streams, so the shutdown and this flush are done
    // by hand beforehand.
    std::fflush(nullptr);
    _exit(status);
}

// ---------------------------------------------------------------------------
// Event pump and scene bracket
// ---------------------------------------------------------------------------
void Vantr_Sys_PollEvents()
{
    // Does nothing before SDL has started or after it has been shut down.
    if (!g_sdlInitialised) return;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
        case SDL_QUIT:
            // Does not return, so no break is needed before the next case.
            Vantr_Sys_Exit();
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_CLOSE) Vantr_Sys_Exit();
            if (event.window.event == SDL_WINDOWEVENT_RESIZED) {
                Vantr_WindowSize[0] = event.window.data1;
                Vantr_WindowSize[1] = event.window.data2;
                SDL_GL_SetSwapInterval(0);
            }
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const SDL_Scancode code = event.key.keysym.scancode;
            const bool down = event.type == SDL_KEYDOWN;
            if (code == SDL_SCANCODE_LALT || code == SDL_SCANCODE_RALT) g_altHeld = down ? 1 : 0;
            // The press that toggles fullscreen leaves the switch before it is noted, so the pads
            // never see it as Return.
            if (code == SDL_SCANCODE_RETURN && down && !event.key.repeat && (event.key.keysym.mod & KMOD_ALT)) {
                if (Vantr_Window) toggleFullscreen();
                break;
            }
            // Repeats are filtered out, so a key held down is noted as one press.
            if (down && !event.key.repeat) Vantr_Key_NotePress(code);
            if (!down) handleKeyUp(code);
            break;
        }
        case SDL_CONTROLLERDEVICEADDED:
            // For an added controller SDL supplies a device index here, but for a removed one an
            // instance id; the two numbers are not interchangeable.
            Vantr_Pad_OnControllerAdded(event.cdevice.which);
            break;
        case SDL_CONTROLLERDEVICEREMOVED:
            Vantr_Pad_OnControllerRemoved(event.cdevice.which);
            break;
        default:
            break;
        }
    }
}

// Events are pumped even when a scene is already open, so drawing many primitives keeps the window
// responsive. The result is true only when this call opened the scene.
bool Vantr_BeginScene()
{
    Vantr_Sys_PollEvents();
    if (g_sceneBegun) return false;
    SDL_GL_SetSwapInterval(0);
    GR_BeginScene();
    // The drawing area is in VRAM coordinates; the clear takes them relative
    // to the display area the private framebuffer holds.
    const Vantr_DrawEnv& env = Vantr_CurrentDrawEnv;
    const Vantr_DisplayEnv& display = Vantr_ActiveDisplayEnv;
    if (env.isbg) GR_Clear(env.clipX - display.x, env.clipY - display.y, env.clipW, env.clipH, env.r0, env.g0, env.b0);
    g_sceneBegun = 1;
    // One flush per scene limits how much of the log a crash can lose.
    if (g_logFile) std::fflush(g_logFile);
    return true;
}

void Vantr_EndScene()
{
    // An end without an open scene is ignored, so callers need not keep track.
    if (!g_sceneBegun) return;
    g_sceneBegun = 0;
    GR_EndScene();
    SDL_Delay(0);
}

void Vantr_UpdateInput()
{
    // Pumped first so that g_altHeld and the noted key presses are current when the pads are
    // updated.
    Vantr_Sys_PollEvents();
    // Keys pressed along with Alt are the system's, not the pads'.
    if (!g_altHeld) Vantr_Pad_Update();
    else Vantr_Pad_ForgetKeyPresses();
}
