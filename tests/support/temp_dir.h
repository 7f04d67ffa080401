// A private directory under /tmp, removed with its contents when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

class TempDir {
public:
    // mkdtemp fills in the XXXXXX in place and creates the directory, so path_ holds the real
    // name; if it fails, path_ stays empty and ok() returns false.
    TempDir()
    {
        char tmpl[] = "/tmp/tavrix-test-XXXXXX";
        if (mkdtemp(tmpl) != NULL) {
            path_ = tmpl;
        }
    }

    ~TempDir()
    {
        if (!path_.empty()) {
            // The error_code overload keeps remove_all from throwing out of the destructor.
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }

    // With copies deleted, two objects can never remove the same directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
