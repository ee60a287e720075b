// libFuzzer harness of the pathname layer's text functions: absolute names (against a
// reference of their own), pruning, pathname kinds on exact-size buffers, registration and
// lookup, one canonical pathname for the names of one live file, samefile. No interpreter is in
// the process: pathname data without log data calls none of it on these paths.
//
// Input: texts separated by NUL bytes (C texts cannot hold one).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fileops.h"

namespace {

std::string ReferenceAbsname(const std::string &cwd, const std::string &text) {
    std::string joined = cwd;
    if (!cwd.empty() && cwd.back() != '/')
        joined += '/';
    joined += text;
    std::vector<std::string> kept;
    size_t start = 0;
    for (;;) {
        const size_t slash = joined.find('/', start);
        const std::string part =
            joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == ".") {
        } else if (!kept.empty() && part.empty()) {
        } else if (part == ".." && kept.size() >= 2) {
            kept.pop_back();
        } else if (part == ".." && kept.size() == 1) {
        } else {
            kept.push_back(part);
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (kept.size() == 1 && kept[0].empty())
        return "/";
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i)
        out += (i ? "/" : "") + kept[i];
    return out;
}

std::string ReferencePrune(std::string text) {
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == '.' && (text[n - 3] | 0x20) == 'p' &&
        (text[n - 2] | 0x20) == 'y' && ((text[n - 1] | 0x20) == 'c' || (text[n - 1] | 0x20) == 'o'))
        text.pop_back();
    return text;
}

[[noreturn]] void Fail(const char *what) {
    fprintf(stderr, "pathname fuzzer: %s\n", what);
    abort();
}

std::string Cwd() {
    char *cwd = getcwd(nullptr, 0);
    std::string out = cwd ? cwd : "";
    free(cwd);
    return out;
}

using Identity = std::pair<dev_t, ino_t>;

// The identity of the file a name stands for, when it is one of the folders that stay while
// the fuzzer runs ("/" and "/tmp"; other files there may come and go).
bool StableIdentity(const std::string &name, Identity *out) {
    struct stat st, root, tmp;
    if (stat(name.c_str(), &st) != 0 || stat("/", &root) != 0)
        return false;
    *out = {st.st_dev, st.st_ino};
    const bool is_tmp = stat("/tmp", &tmp) == 0 && *out == Identity(tmp.st_dev, tmp.st_ino);
    return *out == Identity(root.st_dev, root.st_ino) || is_tmp;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Relative names resolve under a folder of known depth; "..", "../.." reach the root.
    if (chdir("/tmp") != 0 && chdir("/") != 0)
        Fail("chdir");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> texts;
    const char *p = reinterpret_cast<const char *>(data), *end = p + size;
    while (p <= end && texts.size() < 16) {
        const char *nul = static_cast<const char *>(memchr(p, '\0', static_cast<size_t>(end - p)));
        const char *stop = nul ? nul : end;
        texts.emplace_back(p, stop);
        p = stop + 1;
    }
    const std::string cwd = Cwd();
    FileOpsData *ops = create_file_ops_data(nullptr);
    if (!ops)
        return 0;
    std::map<Identity, std::string> canonical_of;  // what the first name of a live file got
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string &text = texts[i];
        const char *checksum = i + 1 < texts.size() ? texts[i + 1].c_str() : nullptr;

        char *exact = static_cast<char *>(malloc(text.size() + 1));
        memcpy(exact, text.data(), text.size());
        const int kind = xpy::PathnameKindOfText(exact, text.size());  // reads no terminator
        if (kind != 0 && kind != 3 && kind != 4 && kind != 5)
            Fail("kind");
        exact[text.size()] = '\0';
        prune_py_c_or_o(exact);
        if (ReferencePrune(text) != exact)
            Fail("prune");
        free(exact);

        const char *absname = get_absname(ops, text.c_str());
        if (!absname)
            Fail("absname");
        if (text[0] == '/' ? text != absname : ReferenceAbsname(cwd, text) != absname)
            Fail("absname differs from the reference");

        int16_t is_new = -1;
        const char *canonical = register_canonical_pathname(ops, text.c_str(), checksum, &is_new);
        if (!canonical || (is_new != 0 && is_new != 1))
            Fail("register");
        if (lookup_canonical_pathname(ops, text.c_str(), checksum) != canonical)
            Fail("lookup after register");
        if (register_canonical_pathname(ops, text.c_str(), nullptr, &is_new) != canonical ||
            is_new != 0)
            Fail("second register");
        const std::string pruned = ReferencePrune(text);
        Identity identity;
        if (StableIdentity(pruned[0] == '/' ? pruned : ReferenceAbsname(cwd, pruned), &identity)) {
            const auto known = canonical_of.emplace(identity, canonical);
            if (known.first->second != canonical)
                Fail("two names of one live file with two canonical pathnames");
        }
        if (checksum && checksum[0] &&
            !lookup_canonical_pathname(ops, "/nonexistent/\x01", checksum))
            Fail("checksum lookup");
        const int same = samefile(ops, text.c_str(), checksum ? checksum : "");
        if (same != 0 && same != 1)
            Fail("samefile");
    }
    destroy_file_ops_data(ops);
    return 0;
}
