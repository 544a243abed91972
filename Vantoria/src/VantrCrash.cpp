// Crash handler: fatal signals are caught on an alternate stack, named after
// the exception table, described on standard error and in "<title>.dmp" (a
// text report), and then handed back to the previous handling. Only
// async-signal-safe calls run inside the handler.
#include "Vantoria/Vantoria.h"
#include "VantrInternal.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct ExceptionName {
    uint32_t code;
    const char* name;
};

// The codes follow the Windows status values, so the printed names match what that platform
// reports. A few entries, such as FLT STACK CHECK, are never chosen by exceptionCode and matter
// only to direct callers of Vantr_ExceptionName.
constexpr ExceptionName kExceptions[] = {
    {0xC0000005u, "ACCESS VIOLATION"},      {0xC000008Cu, "ARRAY BOUNDS EXCEEDED"},
    {0x80000003u, "BREAKPOINT"},            {0x80000002u, "DATATYPE MISALIGNMENT"},
    {0xC000008Du, "FLT DENORMAL OPERAND"},  {0xC000008Eu, "FLT DIVIDE BY ZERO"},
    {0xC000008Fu, "FLT INEXACT RESULT"},    {0xC0000090u, "FLT INVALID OPERATION"},
    {0xC0000091u, "FLT OVERFLOW"},          {0xC0000092u, "FLT STACK CHECK"},
    {0xC0000093u, "FLT UNDERFLOW"},         {0xC000001Du, "ILLEGAL INSTRUCTION"},
    {0xC0000006u, "IN PAGE ERROR"},         {0xC0000094u, "INT DIVIDE BY ZERO"},
    {0xC0000095u, "INT OVERFLOW"},          {0xC0000026u, "INVALID DISPOSITION"},
    {0xC0000025u, "NONCONTINUABLE EXCEPTION"}, {0xC0000096u, "PRIV INSTRUCTION"},
    {0x80000004u, "SINGLE STEP"},           {0xC00000FDu, "STACK OVERFLOW"},
};

// A signal's position here is also its position in g_previous, so installing and restoring must
// walk this same array.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

struct sigaction g_previous[kSignalCount];
bool g_installed = false;
// Holds the alternate stack of the installing thread as it was before, for
// Vantr_UninstallCrashHandler to put back.
stack_t g_previousStack;
bool g_stackInstalled = false;
// The handler's frames live here when a thread's own stack is exhausted. The Text objects, the
// frame list and the 4,096-byte maps buffer already take nearly 13 KB, so larger locals in the
// handler must be weighed against this size.
alignas(16) char g_altStack[64 * 1024];

// Small async-signal-safe text builder.
struct Text {
    // Left uninitialised: the text is terminated only once put has run.
    char buf[2048];
    size_t len = 0;
    // Text that doesn't fit is cut silently; len stops at 2,047 so the terminator still has a
    // place.
    void put(const char* s)
    {
        while (*s && len + 1 < sizeof buf) buf[len++] = *s++;
        buf[len] = 0;
    }
    // Digits come out lowest first and are then reversed: 0x1F is stored as 'f', '1' and printed
    // as "0x1f". Sixteen digits and a terminator fill the 17 bytes exactly.
    void hex(uint64_t v, bool prefix = true)
    {
        char digits[17];
        int n = 0;
        // The test comes last so that zero still yields one digit.
        do {
            digits[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        if (prefix) put("0x");
        char out[17];
        for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
        out[n] = 0;
        put(out);
    }
    void dec(int64_t v)
    {
        char out[24];
        int n = 0;
        bool neg = v < 0;
        uint64_t u = neg ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
        do {
            out[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        // The sign is appended last because the reversal brings it to the front: -42 is stored as
        // "24-".
        if (neg) out[n++] = '-';
        char rev[24];
        for (int i = 0; i < n; ++i) rev[i] = out[n - 1 - i];
        rev[n] = 0;
        put(rev);
    }
    // %p the way the C library prints it.
    void pointer(uint64_t v)
    {
        if (v == 0)
            put("(nil)");
        else
            hex(v);
    }
};

// Continues after a short write, and gives up quietly on an error or a zero count, since the crash
// path has nowhere to report it.
void writeAll(int fd, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n <= 0) return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

uint32_t exceptionCode(int sig, const siginfo_t* info, uint64_t sp)
{
    switch (sig) {
    case SIGSEGV: {
        // With sp at 0x100000, addresses 0xF0001 to 0x100FFF count as stack overflow. An sp of 0
        // means the register is unknown, which skips the test and leaves an access violation.
        const uint64_t addr = reinterpret_cast<uint64_t>(info->si_addr);
        // A fault just below the stack pointer is the stack running out.
        if (sp && addr < sp + 4096 && addr + 64 * 1024 > sp) return 0xC00000FDu;
        return 0xC0000005u;
    }
    case SIGBUS:
        return info->si_code == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
    case SIGFPE:
        // The default also takes a SIGFPE sent by another process, whose si_code names no
        // arithmetic fault.
        switch (info->si_code) {
        case FPE_INTDIV: return 0xC0000094u;
        case FPE_INTOVF: return 0xC0000095u;
        case FPE_FLTDIV: return 0xC000008Eu;
        case FPE_FLTOVF: return 0xC0000091u;
        case FPE_FLTUND: return 0xC0000093u;
        case FPE_FLTRES: return 0xC000008Fu;
        case FPE_FLTINV: return 0xC0000090u;
        case FPE_FLTSUB: return 0xC000008Cu;
        default: return 0xC0000090u;
        }
    case SIGILL:
        return (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG) ? 0xC0000096u : 0xC000001Du;
    case SIGTRAP:
        return info->si_code == TRAP_TRACE ? 0x80000004u : 0x80000003u;
    default:
        // No table entry has code 0, so this is reported as "Unknown exception".
        return 0;
    }
}

// Each part goes straight to the descriptor, so the whole report isn't bound by the capacity of
// one Text. If the file can't be opened, the report is skipped and the handler carries on.
void writeReport(int sig, const siginfo_t* info, const ucontext_t* uc, const Text& message)
{
    Text path;
    path.put(Vantr_Title);
    path.put(".dmp");
    // The name is relative, so the report lands in the current working directory and replaces an
    // earlier one of the same title.
    const int fd = open(path.buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    Text head;
    head.put("Unhandled exception!\n");
    head.put("signal ");
    head.dec(sig);
    head.put(" code ");
    head.dec(info->si_code);
    head.put(" address ");
    head.hex(reinterpret_cast<uint64_t>(info->si_addr));
    head.put("\n\n");
    writeAll(fd, head.buf, head.len);
    writeAll(fd, message.buf, message.len);
    // The lengths passed with these literals are counted by hand (13 here) and must change with
    // the text.
    writeAll(fd, "\n\nRegisters:\n", 13);
#if defined(__x86_64__)
    if (uc) {
        // The order must follow the C library's gregs indices, because the loop pairs names and
        // values by position.
        static const char* const names[] = {"r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rdi", "rsi", "rbp",
                                            "rbx", "rdx", "rax", "rcx", "rsp", "rip", "efl", "csgsfs", "err",
                                            "trapno", "oldmask", "cr2"};
        for (int i = 0; i < NGREG; ++i) {
            Text line;
            line.put(names[i]);
            line.put(" ");
            line.hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[i]));
            line.put("\n");
            writeAll(fd, line.buf, line.len);
        }
    }
#else
    (void)uc;
#endif
    writeAll(fd, "\nBacktrace:\n", 12);
    void* frames[64];
    const int n = backtrace(frames, 64);
    // Writes directly to the descriptor; backtrace_symbols would allocate memory, which a crashed
    // heap may not survive.
    backtrace_symbols_fd(frames, n, fd);
    writeAll(fd, "\nMaps:\n", 7);
    // The mappings let raw addresses in the backtrace be related to the modules loaded at the
    // time.
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buf[4096];
        ssize_t got;
        while ((got = read(maps, buf, sizeof buf)) > 0) writeAll(fd, buf, static_cast<size_t>(got));
        close(maps);
    }
    close(fd);
}

void restorePrevious()
{
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
}

} // namespace

// The fatal-signal handler (the system's unhandled-exception filter).
void Vantr_UnhandledExceptionFilter(int sig, siginfo_t* info, void* context)
{
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    uint64_t sp = 0, ip = 0;
    bool write = false;
#if defined(__x86_64__)
    if (uc) {
        sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
        ip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
        // Bit 1 of the x86 page-fault error code is set when the access was a write.
        write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
    }
#endif
    const uint32_t code = exceptionCode(sig, info, sp);
    const uint64_t addr = reinterpret_cast<uint64_t>(info->si_addr);
    Text message;
    message.put(Vantr_ExceptionName(code));
    message.put(" (");
    message.hex(code);
    message.put(")\nAddress: ");
    // The instruction pointer is preferred; the faulting address stands in where no register
    // context was read.
    message.pointer(ip ? ip : addr);
    message.put("\n\n\n");
    if (code == 0xC0000005u) {
        message.put(write ? "The thread attempted to write to an inaccessible address "
                          : "The thread attempted to read the inaccessible data at ");
        message.pointer(addr);
        message.put("\n");
    }
    message.put("Minidump '");
    message.put(Vantr_Title);
    message.put(".dmp' will be saved.\n");
    // Standard error comes first, so the message is out even if the report file can't be created.
    writeAll(2, message.buf, message.len);
    writeReport(sig, info, uc, message);

    // Hand the signal back: the previous handler (or the default action)
    // sees it when the faulting instruction runs again, or at once for a
    // signal that was sent rather than raised by the instruction.
    restorePrevious();
    // A code of zero or below marks a signal sent by a process, which no repeated instruction
    // would bring back. The signal is blocked while its handler runs, so the raised one is
    // delivered on return.
    if (info->si_code <= 0) raise(sig);
}

const char* Vantr_ExceptionName(uint32_t code)
{
    for (const ExceptionName& e : kExceptions)
        if (e.code == code) return e.name;
    return "Unknown exception";
}

void Vantr_InstallCrashHandler()
{
    // A second installation would save this handler as its own predecessor, and handing a fault
    // back would then repeat it endlessly.
    if (g_installed) return;
    // backtrace loads its unwinder on first use; do that now, not in the handler.
    void* warm[1];
    backtrace(warm, 1);
    stack_t stack{};
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    stack.ss_flags = 0;
    // Failure is tolerated: SA_ONSTACK then simply runs the handler on the ordinary stack.
    g_stackInstalled = sigaltstack(&stack, &g_previousStack) == 0;
    struct sigaction action{};
    action.sa_sigaction = Vantr_UnhandledExceptionFilter;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
    g_installed = true;
}

void Vantr_UninstallCrashHandler()
{
    if (!g_installed) return;
    // The signals are handed back before the stack is, so this handler can't start on a stack
    // already switched away.
    restorePrevious();
    if (g_stackInstalled) {
        // Only switch the stack back when it is still ours.
        stack_t current{};
        // Alternate stacks belong to a thread, so a call from a thread other than the installing
        // one finds a different stack and leaves it. A stack in use can't be changed either.
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == g_altStack && !(current.ss_flags & SS_ONSTACK))
            sigaltstack(&g_previousStack, nullptr);
        g_stackInstalled = false;
    }
    g_installed = false;
}

void Vantr_Crash_PrepareThread()
{
    // Each thread needs its own alternate stack for a stack overflow to be reported.
    stack_t current{};
    // A thread that already has an alternate stack keeps it, which also makes repeated calls
    // harmless.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    // Owned by the thread and released when the thread ends.
    static thread_local std::unique_ptr<char[]> stackMemory;
    constexpr size_t kSize = 64 * 1024;
    stackMemory.reset(new char[kSize]);
    stack_t stack{};
    stack.ss_sp = stackMemory.get();
    stack.ss_size = kSize;
    sigaltstack(&stack, nullptr);
}

void Vantr_PureCallHandler()
{
    static const char text[] = "FATAL ERROR: Pure virtual function call\n";
    writeAll(2, text, sizeof text - 1);
    // SIGABRT isn't in kSignals, so this ending writes no report file.
    abort();
}

// A pure virtual call ends the process with a message instead of undefined behaviour.
extern "C" void __cxa_pure_virtual() { Vantr_PureCallHandler(); }
