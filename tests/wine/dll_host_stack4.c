/* A 32-bit host that calls kavtel.dll as Delphi and older Visual C++ code
 * does: with the stack aligned to 4 bytes only. Every flat function the
 * scenario uses is entered through a trampoline that sets the stack pointer
 * at entry to a chosen residue modulo 16; each function's calls go round
 * the residues 4, 8, 12 and 0, so a function called once is entered
 * misaligned and one called often at every residue. The trampoline itself
 * is checked first against a probe that reports the stack pointer it was
 * entered with.
 * usage: dll_host_stack4.exe <com> <missing com>; exit code 0 when all held. */
#include <stdlib.h>

#include "dll_host_scenario.h"

#if !defined(__i386__)
#error "the 4-byte stack host is a 32-bit (i686) program"
#endif

/* int misaligned_call(const void* fn, unsigned skew, const void* args,
 *                     unsigned bytes)
 * Calls the stdcall function fn with the argument bytes copied onto the
 * stack, entering it with ESP = skew (mod 16), and returns its EAX. */
__asm__(
    ".text\n"
    ".globl _misaligned_call\n"
    "_misaligned_call:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 20(%ebp), %ecx\n"   /* bytes */
    "  movl %esp, %eax\n"
    "  subl %ecx, %eax\n"
    "  subl $32, %eax\n"
    "  andl $-16, %eax\n"
    "  addl 12(%ebp), %eax\n"   /* the entry ESP: aligned + skew */
    "  leal 4(%eax), %esp\n"    /* the call pushes the return address there */
    "  movl 16(%ebp), %esi\n"
    "  movl %esp, %edi\n"
    "  cld\n"
    "  rep movsb\n"
    "  movl 8(%ebp), %eax\n"
    "  call *%eax\n"
    "  leal -8(%ebp), %esp\n"   /* stdcall popped its arguments; restore all */
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n"
    /* int __stdcall entry_residue(int): ESP mod 16 at its entry. */
    ".globl _entry_residue@4\n"
    "_entry_residue@4:\n"
    "  movl %esp, %eax\n"
    "  andl $15, %eax\n"
    "  ret $4\n");

typedef void (*AnyFunction)(void);
int misaligned_call(AnyFunction fn, unsigned skew, const void* args, unsigned bytes);
int __stdcall entry_residue(int unused);

/* Each call of a function takes the next residue: 4, 8, 12, 0, 4, ... */
typedef struct Rounds {
  unsigned calls;
  unsigned seen; /* bit r/4: entered with ESP = r (mod 16) */
} Rounds;

static unsigned NextSkew(Rounds* rounds) {
  unsigned skew = (4u + 4u * rounds->calls++) % 16u;
  rounds->seen |= 1u << (skew / 4u);
  return skew;
}

/* The stdcall argument layouts: 4-byte slots, a double in two. */
#pragma pack(push, 4)
typedef struct { int a; } ArgsI;
typedef struct { int a; int b; } ArgsII;
typedef struct { int a; void* p; } ArgsIP;
typedef struct { int a; double d; } ArgsID;
typedef struct { int a; double d; int b; } ArgsIDI;
#pragma pack(pop)

#define CALL(real, rounds, args) misaligned_call((AnyFunction)(real), NextSkew(&(rounds)), &(args), sizeof(args))

static Rounds isvalidRounds, speedRounds, otherRounds;

static int KAVTEL_CALL OpenPort(int com) { ArgsI a = {com}; return CALL(kavtelopenPort, otherRounds, a); }
static int KAVTEL_CALL ClosePort(int com) { ArgsI a = {com}; return CALL(kavtelclosePort, otherRounds, a); }
static int KAVTEL_CALL ClosePortEx(int com, int* confirmed) {
  ArgsIP a = {com, confirmed};
  return CALL(kavtelclosePortEx, otherRounds, a);
}
static int KAVTEL_CALL IsValid(int com) { ArgsI a = {com}; return CALL(isvalidKavtelDevice, isvalidRounds, a); }
static int KAVTEL_CALL GetVersion(int com, char* text) { ArgsIP a = {com, text}; return CALL(kavtelgetVersion, otherRounds, a); }
static int KAVTEL_CALL GetStatus(int com, int* v) { ArgsIP a = {com, v}; return CALL(kavtelgetStatus, otherRounds, a); }
static int KAVTEL_CALL GetDuration(int com, int* v) { ArgsIP a = {com, v}; return CALL(kavtelgetDuration, otherRounds, a); }
static int KAVTEL_CALL GetSpeed(int com, double* v) { ArgsIP a = {com, v}; return CALL(kavtelgetSpeed, speedRounds, a); }
static int KAVTEL_CALL GetElevation(int com, double* v) { ArgsIP a = {com, v}; return CALL(kavtelgetElevation, otherRounds, a); }
static int KAVTEL_CALL GetDistance(int com, int* v) { ArgsIP a = {com, v}; return CALL(kavtelgetDistance, otherRounds, a); }
static int KAVTEL_CALL SetElevation(int com, double v) { ArgsID a = {com, v}; return CALL(kavtelsetElevation, otherRounds, a); }
static int KAVTEL_CALL SetSpeedAccel(int com, double v, int accel) {
  ArgsIDI a = {com, v, accel};
  return CALL(kavtelsetSpeedAccel, otherRounds, a);
}
static int KAVTEL_CALL KeyPressUp(int com, int down) { ArgsII a = {com, down}; return CALL(kavtelKeyPressUp, otherRounds, a); }
static int KAVTEL_CALL SetProtocol(int com, int on) { ArgsII a = {com, on}; return CALL(kavtelsetProtocol, otherRounds, a); }

int main(int argc, char** argv) {
  KavtelApi api = {OpenPort,   ClosePort,   ClosePortEx,  IsValid,       GetVersion, GetStatus,  GetDuration,
                   GetSpeed,   GetElevation, GetDistance, SetElevation, SetSpeedAccel, KeyPressUp, SetProtocol};
  unsigned skew;
  int rc;
  if (argc < 3) {
    HostSay("usage: dll_host_stack4.exe <com> <missing com>");
    return 2;
  }
  for (skew = 0; skew < 16; skew += 4) {
    ArgsI a = {0};
    int residue = misaligned_call((AnyFunction)entry_residue, skew, &a, sizeof a);
    if (residue != (int)skew) {
      HostSay("FAIL the trampoline entered with ESP = %d (mod 16), not %u", residue, skew);
      return 1;
    }
  }
  HostSay("TRAMPOLINE CHECKED");
  rc = HostRunScenario(&api, atoi(argv[1]), atoi(argv[2]));
  if (rc != 0) return rc;
  if (isvalidRounds.seen != 0xFu || speedRounds.seen != 0xFu) {
    HostSay("FAIL the repeated readers did not meet every residue (%x, %x)", isvalidRounds.seen, speedRounds.seen);
    return 1;
  }
  HostSay("EVERY RESIDUE");
  return 0;
}
