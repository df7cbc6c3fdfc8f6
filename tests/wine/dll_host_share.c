/* A Windows host in C, linked against kavtel.dll's import library, with the
 * share switched on by a kavtel.ini beside it, and a test peer on a thread
 * of its own playing the bridge on a named pipe:
 *   1. bridge_account names another account (SYSTEM) and the peer, of the
 *      host's own account, made the pipe first: a squatter. Through the
 *      whole scenario the library connects and closes without a byte.
 *   2. No bridge_account: the host's own account is trusted. The peer
 *      greets the library, sees the port identified and sends a stop; the
 *      library answers that it queued it, and the belt's stop key goes out.
 * usage: dll_host_share.exe <com> <missing com>; exit code 0 when it held. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dll_host_scenario.h"

typedef struct Peer {
  char pipe[128];
  int com;
  int squatter; /* 1: expects nothing; 0: the bridge's part */
  int held;     /* the outcome */
} Peer;

/* Reads from the pipe until `wanted` is in the text read, the pipe ends or
 * the text grows beyond its room; 1 when it was seen. */
static int ReadUntil(HANDLE pipe, char* text, size_t room, size_t* used, const char* wanted) {
  while (strstr(text, wanted) == NULL) {
    DWORD n = 0;
    if (*used + 1 >= room) return 0;
    if (!ReadFile(pipe, text + *used, (DWORD)(room - 1 - *used), &n, NULL) || n == 0) return 0;
    *used += n;
    text[*used] = '\0';
  }
  return 1;
}

static HANDLE MakePipe(const char* name) {
  return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, NULL);
}

static DWORD WINAPI RunPeer(LPVOID argument) {
  Peer* peer = (Peer*)argument;
  char text[16384];
  size_t used = 0;
  DWORD written = 0;
  char wanted[128];
  HANDLE pipe;
  text[0] = '\0';
  if (peer->squatter) {
    /* Every try of the library's is taken and must bring nothing. */
    int tries = 0;
    while (tries < 2) {
      DWORD n = 0;
      char byte;
      pipe = MakePipe(peer->pipe);
      if (pipe == INVALID_HANDLE_VALUE) return 0;
      if (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) {
        CloseHandle(pipe);
        return 0;
      }
      if (ReadFile(pipe, &byte, 1, &n, NULL) && n > 0) {
        HostSay("SQUATTER GOT A BYTE");
        CloseHandle(pipe);
        return 0;
      }
      CloseHandle(pipe);
      ++tries;
    }
    peer->held = 1;
    return 0;
  }
  pipe = MakePipe(peer->pipe);
  if (pipe == INVALID_HANDLE_VALUE) return 0;
  if (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) return 0;
  WriteFile(pipe, "hello v=1 role=bridge\n", 22, &written, NULL);
  if (!ReadUntil(pipe, text, sizeof text, &used, "hello v=1 role=host")) {
    HostSay("PEER: no hello: %s", text);
    return 0;
  }
  snprintf(wanted, sizeof wanted, "port com=%d open=1 identified=1 link=ok", peer->com);
  if (!ReadUntil(pipe, text, sizeof text, &used, wanted)) {
    HostSay("PEER: the port never identified: %s", text);
    return 0;
  }
  snprintf(wanted, sizeof wanted, "stop com=%d id=wine-1\n", peer->com);
  WriteFile(pipe, wanted, (DWORD)strlen(wanted), &written, NULL);
  snprintf(wanted, sizeof wanted, "stopped com=%d id=wine-1 result=queued", peer->com);
  used = 0;
  text[0] = '\0';
  if (!ReadUntil(pipe, text, sizeof text, &used, wanted)) {
    HostSay("PEER: no answer to the stop: %s", text);
    return 0;
  }
  peer->held = 1;
  CloseHandle(pipe);
  return 0;
}

/* kavtel.ini beside this program: the share on, at the peer's pipe. */
static int WriteIni(const char* pipe, const char* bridgeAccount) {
  char path[MAX_PATH + 16];
  char* cut;
  FILE* ini;
  DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 0;
  cut = strrchr(path, '\\');
  if (cut == NULL) return 0;
  strcpy(cut + 1, "kavtel.ini");
  ini = fopen(path, "w");
  if (ini == NULL) return 0;
  fprintf(ini, "[share]\nenabled=1\nendpoint=%s\n", pipe);
  if (bridgeAccount != NULL) fprintf(ini, "bridge_account=%s\n", bridgeAccount);
  fclose(ini);
  return 1;
}

int main(int argc, char** argv) {
  KavtelApi api;
  Peer squatter;
  Peer bridge;
  HANDLE thread;
  int com;
  int state = -1;
  if (argc < 3) return 2;
  HostUseImportLibrary(&api);
  com = atoi(argv[1]);

  memset(&squatter, 0, sizeof squatter);
  snprintf(squatter.pipe, sizeof squatter.pipe, "\\\\.\\pipe\\kavtel-share-test-%lu", GetCurrentProcessId());
  squatter.com = com;
  squatter.squatter = 1;
  bridge = squatter;
  bridge.squatter = 0;

  /* 1: the bridge's account is SYSTEM; the squatter is this account. */
  if (!WriteIni(squatter.pipe, "S-1-5-18")) return 1;
  thread = CreateThread(NULL, 0, RunPeer, &squatter, 0, NULL);
  if (HostRunScenario(&api, com, atoi(argv[2])) != 0) return 1;
  if (WaitForSingleObject(thread, 60000) != WAIT_OBJECT_0 || !squatter.held) {
    HostSay("the squatter's part did not hold");
    return 1;
  }
  CloseHandle(thread);
  HostSay("SQUATTER GOT NOTHING");

  /* 2: no bridge account: a peer of the host's own account is the bridge. */
  if (!WriteIni(bridge.pipe, NULL)) return 1;
  thread = CreateThread(NULL, 0, RunPeer, &bridge, 0, NULL);
  if (api.openPort(com) != KAVTEL_OK) return 1;
  if (HostWaitIdentified(&api, com) != 0) return 1;
  if (WaitForSingleObject(thread, 60000) != WAIT_OBJECT_0 || !bridge.held) {
    HostSay("the bridge's part did not hold");
    return 1;
  }
  CloseHandle(thread);
  HostSay("SHARED STOP QUEUED");
  /* The host's own readers see the belt stand. */
  {
    int i;
    for (i = 0; i < 600 && !(api.getStatus(com, &state) == KAVTEL_OK && state == KAVTEL_STATE_STOP); ++i) Sleep(100);
  }
  if (state != KAVTEL_STATE_STOP) return 1;
  if (api.closePort(com) != KAVTEL_OK) return 1;
  HostSay("SHARE CLOSED");
  return 0;
}
