#ifndef ECHO_TESTS_SCRATCH_H
#define ECHO_TESTS_SCRATCH_H

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

// A folder of the test's own in the temporary folder, its name beginning with prefix, removed
// with everything in it when the scope ends.
struct scratch {
    std::filesystem::path path;
    explicit scratch(const std::string& prefix = "udp-echo-test")
    {
        std::string name = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~scratch()
    {
        std::filesystem::remove_all(path);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
};

// A file's path in a scratch folder of its own: what the test wrote there is removed when the
// scope ends, whatever failed meanwhile.
struct scratch_file {
    scratch folder;
    std::string path;
    explicit scratch_file(const std::string& name)
        : folder("udp-echo-" + name), path((folder.path / name).string())
    {
    }
};

#endif
