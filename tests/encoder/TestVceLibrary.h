#pragma once
// A stand-in for the external VCE library, served through the loader seam: it answers to
// "ObsVCEAMF.dll" only (every file name asked for is recorded) and creates encoders that
// encode the NV12 records with x264. Installed while the object lives.
#include "TsVceLibrary.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace enctest {

class TestVceLibrary {
public:
    TestVceLibrary();
    ~TestVceLibrary();
    std::vector<std::string> FilesTried() const;
    // Encoders the library created so far, and how many are destroyed.
    int Created() const;
    int Destroyed() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace enctest
