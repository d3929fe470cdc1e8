/*
 * The Win32 test layer: a stand-in for the few Win32 calls the checker
 * (dravlet/) makes, on POSIX threads, so that the checker's own sources,
 * unchanged, compile and run on Linux, and so that the tests can make the
 * "operating system" break the Win32 contract in one named way at a time and
 * see each check fail as it must.
 *
 * This header, as windows.h, is all the checker sees: the types, constants
 * and functions it uses, with their published values; what the layer needs
 * of a program comes from the program (layer_program.h). The layer itself is
 * built like Wine's server: objects with a common head and an ops table per
 * kind, one room (source) per kind with its calls and its wait rules, one
 * handle table with an account of every handle (layer.h says which room
 * holds what).
 *
 * By default it keeps the contract. Its settings come from the environment,
 * read once at start (settings.cpp): LAYER_FAULT names the faults
 * (fault_list.h), others play counter values, shorten long waits, or log
 * every call. When a process ends, it reports on standard error each handle
 * left open, each handle closed under a pending wait, and each CloseHandle
 * of a handle not held.
 *
 * Built for the linux presets' tests only (tests/ beside this file).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef void *HANDLE;
typedef void *LPVOID;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef unsigned int UINT;
typedef int64_t LONGLONG;
typedef uintptr_t ULONG_PTR;
typedef size_t SIZE_T;
typedef unsigned long ULONG;
typedef unsigned char BOOLEAN;
typedef const char *LPCSTR;
typedef char *LPSTR;

#define WINAPI
#define TRUE 1
#define FALSE 0

#define WAIT_OBJECT_0 0u
#define WAIT_ABANDONED 0x80u
#define WAIT_ABANDONED_0 0x80u
#define WAIT_IO_COMPLETION 0xC0u
#define WAIT_TIMEOUT 0x102u
#define WAIT_FAILED 0xFFFFFFFFu
#define INFINITE 0xFFFFFFFFu
#define STILL_ACTIVE 259u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_DISK_FULL 112u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_NOT_OWNER 288u
#define ERROR_TOO_MANY_POSTS 298u
#define ERROR_TIMEOUT 1460u
#define MAXIMUM_WAIT_OBJECTS 64
#define CONDITION_VARIABLE_LOCKMODE_SHARED 1u
#define SYNCHRONIZE 0x00100000u
#define SEMAPHORE_MODIFY_STATE 2u
#define EVENT_MODIFY_STATE 2u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 1u
#define CREATE_ALWAYS 2u
#define FILE_ATTRIBUTE_NORMAL 128u
#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

typedef union {
	struct {
		DWORD LowPart;
		LONG HighPart;
	} u;
	LONGLONG QuadPart;
} LARGE_INTEGER;

typedef struct {
	DWORD nLength;
	LPVOID lpSecurityDescriptor;
	BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct {
	DWORD cb;
	LPSTR lpReserved, lpDesktop, lpTitle;
	DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
	uint16_t wShowWindow, cbReserved2;
	uint8_t *lpReserved2;
	HANDLE hStdInput, hStdOutput, hStdError;
} STARTUPINFOA;

typedef struct {
	HANDLE hProcess;
	HANDLE hThread;
	DWORD dwProcessId;
	DWORD dwThreadId;
} PROCESS_INFORMATION;

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);
typedef void (*PAPCFUNC)(ULONG_PTR);
typedef void (*PTIMERAPCROUTINE)(LPVOID, DWORD, DWORD);

/* The slim reader/writer lock and the condition variable hold one pointer,
 * as the system's do; the layer keeps their state in it (locks.cpp). */
typedef struct {
	void *Ptr;
} SRWLOCK, *PSRWLOCK;
typedef struct {
	void *Ptr;
} CONDITION_VARIABLE, *PCONDITION_VARIABLE;
#define SRWLOCK_INIT {0}
#define CONDITION_VARIABLE_INIT {0}

/* The system's fields; the layer uses the owner and the recursion count. */
typedef struct {
	void *DebugInfo;
	LONG LockCount;
	LONG RecursionCount;
	HANDLE OwningThread;
	HANDLE LockSemaphore;
	ULONG_PTR SpinCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initial, LONG maximum, LPCSTR name);
HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG *previous);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL owned, LPCSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL signaled, LPCSTR name);
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL PulseEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *objects, BOOL wait_all, DWORD milliseconds);
DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR parameter);
HANDLE GetCurrentThread();
DWORD SignalObjectAndWait(HANDLE to_signal, HANDLE to_wait_on, DWORD milliseconds, BOOL alertable);
HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, LPCSTR name);
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER *due, LONG period, PTIMERAPCROUTINE routine, LPVOID argument,
		      BOOL resume);
BOOL CancelWaitableTimer(HANDLE timer);
void InitializeSRWLock(PSRWLOCK lock);
void AcquireSRWLockExclusive(PSRWLOCK lock);
void AcquireSRWLockShared(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockShared(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock);
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void InitializeConditionVariable(PCONDITION_VARIABLE variable);
BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE variable, PSRWLOCK lock, DWORD milliseconds, ULONG flags);
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE variable, LPCRITICAL_SECTION section, DWORD milliseconds);
void WakeConditionVariable(PCONDITION_VARIABLE variable);
void WakeAllConditionVariable(PCONDITION_VARIABLE variable);
BOOL WaitOnAddress(volatile void *address, void *compare, SIZE_T size, DWORD milliseconds);
void WakeByAddressSingle(void *address);
void WakeByAddressAll(void *address);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, size_t stack_size, LPTHREAD_START_ROUTINE start,
		    LPVOID parameter, DWORD flags, DWORD *thread_id);
BOOL CloseHandle(HANDLE object);
void Sleep(DWORD milliseconds);
LPSTR GetCommandLineA();
int lstrcmpA(LPCSTR a, LPCSTR b);
DWORD GetModuleFileNameA(HANDLE module, LPSTR path, DWORD size);
BOOL CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
		    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit, DWORD flags, LPVOID environment,
		    LPCSTR directory, STARTUPINFOA *startup, PROCESS_INFORMATION *information);
BOOL GetExitCodeProcess(HANDLE process, DWORD *status);
DWORD GetCurrentProcessId();
[[noreturn]] void ExitProcess(UINT status);
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
		   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL WriteFile(HANDLE file, const void *data, DWORD size, DWORD *written, LPVOID overlapped);
BOOL FlushFileBuffers(HANDLE file);
BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency);
BOOL QueryPerformanceCounter(LARGE_INTEGER *counter);
DWORD GetLastError();
int wsprintfA(LPSTR buffer, LPCSTR format, ...);

/* For the layer's own test programs, never the checker: how many waits on the
 * handle's object through this handle are pending now (-1: not open). */
int LayerPendingWaits(HANDLE handle);

inline LONG InterlockedIncrement(volatile LONG *value)
{
	return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

inline LONG InterlockedExchange(volatile LONG *target, LONG value)
{
	return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
