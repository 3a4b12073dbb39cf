/*
 * Works out each folder once, at the first call, and keeps it in a function-local static string,
 * so later changes to the environment have no effect on the answer.
 */
#include "host/host_paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#ifndef KV_DATA_FOLDER
#define KV_DATA_FOLDER ""
#endif

static bool is_folder(const char* path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

const char* host_executable_folder() {
  static std::string folder = [] {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string(".");
    std::string path(buf, size_t(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  }();
  return folder.c_str();
}

static bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const char* host_install_folder() {
  static std::string folder = [] {
    const char* env = getenv("KVSHARE");
    // The variable wins as it stands, with no check that the folder exists.
    if (env && *env) return std::string(env);
    const std::string exe = host_executable_folder();
    // An installed program finds its files beside its bin folder, wherever the
    // installation was put; a program in its build folder has them beside itself.
    char installed[PATH_MAX];
    // A program in /opt/k/bin looks for /opt/k/share/kelvo; realpath fails when that is missing,
    // and the next candidate is tried.
    if (realpath((exe + "/../share/kelvo").c_str(), installed) && is_folder(installed)) return std::string(installed);
    if (is_file(exe + "/kelvorc.txt")) return exe;
    if (is_folder(KV_DATA_FOLDER)) return std::string(KV_DATA_FOLDER);
    return exe;
  }();
  return folder.c_str();
}
