// Test doubles for the operations of the elements that later parts of the
// installer build (repack, archive, shortcut, registry, messages, ...): each
// records its attributes, every value substituted through Symbols, and does
// nothing in its phases. The bench build of the script driver links them too.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "FileOperation.h"

namespace Vardmoor {
namespace InstallerTest {

class RecordedOperation : public FileOperation {
public:
    InstallResult Validate() override { return InstallResult(); }
    InstallResult Execute() override { return InstallResult(); }
    // The attribute's substituted value; "" when it was not given.
    std::string Get(const std::string& name) const;

    std::vector<std::pair<std::string, std::string>> attributes;  // in document order
};

// The doubles registered for the lifetime of the object: over every class
// of the list, or only over those without a factory of their own.
class TestFactories {
public:
    enum Mode { AllOfThem, OnlyMissing };
    explicit TestFactories(Mode mode = AllOfThem);
    ~TestFactories();
    TestFactories(const TestFactories&) = delete;
    TestFactories& operator=(const TestFactories&) = delete;

    // The classes that got a double.
    const std::vector<const char*>& GetReplaced() const { return replaced_; }

private:
    std::vector<const char*> replaced_;
    std::vector<OperationFactory> previous_;
};

}  // namespace InstallerTest
}  // namespace Vardmoor
