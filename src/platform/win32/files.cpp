/*
 * Carries out on Windows the file operations used for the traffic logs: building paths, finding
 * the program's folders, making and listing folders, and creating, writing and removing files.
 * Paths are narrow (ANSI) strings passed to the A functions and held to MAX_PATH. Writes go
 * through OutputFile, which owns a handle opened with no sharing, so while one is open no other
 * opener gets the file and RemoveFile cannot delete it. Folders and files take the access list
 * they inherit, so IsWritableByOthers refuses nothing here. Junctions and links are refused where
 * a log file is made in a folder.
 */
#include <windows.h>

#include <cstring>

#include "platform/files.h"

namespace kavtel::platform {

char PathSeparator() { return '\\'; }

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '\\') return folder + name;
  return folder + '\\' + name;
}

// A result of MAX_PATH or more means the name was cut short, so an empty string is returned rather
// than a partial path.
std::string ExecutablePath() {
  char path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::string(path, n);
}

// The address of this function finds the module holding this code, a DLL or the executable. The
// handle's reference count is left unchanged, so nothing has to be freed.
std::string ModulePath() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&ModulePath), &module))
    return {};
  char path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::string(path, n);
}

// Attributes that cannot be read count as read-only, as does a folder carrying the read-only
// attribute.
bool IsReadOnlyFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool CreateFolders(const std::string& path) {
  if (path.empty()) return false;
  // Every prefix that ends before a separator, then the folder itself; a
  // drive ("C:") or an existing folder simply refuses to be made again.
  for (std::size_t pos = path.find_first_of("\\/", 1); pos != std::string::npos;
       pos = path.find_first_of("\\/", pos + 1)) {
    CreateDirectoryA(path.substr(0, pos).c_str(), nullptr);
  }
  // Whether this call succeeds is not checked: the attribute test that follows decides. An
  // existing folder passes, and a file of the same name fails.
  CreateDirectoryA(path.c_str(), nullptr);
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The folder's access list is its owner's to choose, and the log's files
// inherit it: nothing is refused here.
bool IsWritableByOthers(const std::string&) { return false; }

// Reads the machine-wide application data folder from the registry. A REG_EXPAND_SZ value is
// returned as stored, without expanding its variables.
std::string CommonDataFolder() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                    KEY_READ, &key) != ERROR_SUCCESS) {
    return {};
  }
  char value[MAX_PATH + 1] = {};
  DWORD size = MAX_PATH;
  DWORD type = 0;
  std::string result;
  if (RegQueryValueExA(key, "Common AppData", nullptr, &type, reinterpret_cast<BYTE*>(value),
                       &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // `size` comes back in bytes, stored terminator included. strnlen bounds the text by that size
    // and stops at the first zero, so a value stored without a terminator still ends inside the
    // buffer.
    result.assign(value, strnlen(value, size));
  }
  RegCloseKey(key);
  return result;
}

// GetEnvironmentVariableA returns the length it needs when the buffer is too small. A result of
// MAX_PATH or more therefore gives an empty string, as does an unset variable.
std::string UserStateFolder() {
  char value[MAX_PATH + 1] = {};
  const DWORD n = GetEnvironmentVariableA("LOCALAPPDATA", value, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::string(value, n);
}

// A reparse point (a junction or a symbolic link) is not a plain folder, even when it leads to
// one.
bool IsPlainFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

namespace {

bool IsPlainName(const std::string& name) {
  // ':' is refused as well, so a name cannot point to another drive or to a file's alternate data
  // stream.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos;
}

}  // namespace

std::vector<FileEntry> ListFiles(const std::string& folder) {
  std::vector<FileEntry> files;
  WIN32_FIND_DATAA found{};
  // "*" matches every entry. "." and ".." are directories and are dropped by the attribute test
  // below.
  HANDLE search = FindFirstFileA(JoinPath(folder, "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return files;
  do {
    const DWORD skip = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if ((found.dwFileAttributes & skip) != 0) continue;
    FileEntry file;
    file.name = found.cFileName;
    // The time is FILETIME: 100-nanosecond intervals since 1601, combined from its two 32-bit
    // halves.
    file.modified = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
        found.ftLastWriteTime.dwLowDateTime);
    file.size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    files.push_back(std::move(file));
  } while (FindNextFileA(search, &found) != FALSE);
  FindClose(search);
  return files;
}

bool RemoveFile(const std::string& folder, const std::string& name) {
  // A file that an OutputFile holds open with no sharing fails DeleteFileA and stays. A file
  // already gone counts as removed.
  if (!IsPlainName(name) || !IsPlainFolder(folder)) return false;
  const std::string path = JoinPath(folder, name);
  return DeleteFileA(path.c_str()) != FALSE || GetLastError() == ERROR_FILE_NOT_FOUND;
}

std::unique_ptr<OutputFile> OutputFile::CreateNew(const std::string& folder, const std::string& name) {
  // A folder that is a junction or a link could lead anywhere.
  if (!IsPlainName(name) || !IsPlainFolder(folder)) return nullptr;
  const std::string path = JoinPath(folder, name);
  // CREATE_NEW fails when the name exists, and a share mode of 0 keeps every other opener out
  // while this handle lives. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it
  // points to.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return std::unique_ptr<OutputFile>(new OutputFile(file));
}

std::unique_ptr<OutputFile> OutputFile::Create(const std::string& path) {
  // CREATE_ALWAYS empties an existing file. With a share mode of 0 the open fails, and the file
  // stays intact, while another handle holds it.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return std::unique_ptr<OutputFile>(new OutputFile(file));
}

OutputFile::~OutputFile() { CloseHandle(handle_); }

// One WriteFile call: a short write returns false rather than sending the rest.
bool OutputFile::Write(const void* data, std::size_t size) {
  DWORD written = 0;
  return WriteFile(handle_, data, static_cast<DWORD>(size), &written, nullptr) != FALSE &&
         written == size;
}

bool OutputFile::Flush() { return FlushFileBuffers(handle_) != FALSE; }

}  // namespace kavtel::platform
