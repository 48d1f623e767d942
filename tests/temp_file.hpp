#pragma once

// A file of the test's own in the temporary folder, with a name no other
// test process shares (tests run in parallel), removed when it goes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

class Temp_file {
public:
    explicit Temp_file(const std::string& text) {
        std::string name = testing::TempDir() + "sdm_vector_test_XXXXXX";
        std::vector<char> buffer(name.begin(), name.end());
        buffer.push_back('\0');
        const int fd = mkstemp(buffer.data());
        if (fd < 0) {
            throw std::runtime_error("cannot make a temporary file in " + testing::TempDir());
        }
        close(fd);
        path_ = buffer.data();
        std::ofstream(path_, std::ios::binary) << text;
    }
    Temp_file(const Temp_file&) = delete;
    Temp_file& operator=(const Temp_file&) = delete;
    Temp_file(Temp_file&&) = delete;
    Temp_file& operator=(Temp_file&&) = delete;
    ~Temp_file() { static_cast<void>(std::remove(path_.c_str())); }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};
