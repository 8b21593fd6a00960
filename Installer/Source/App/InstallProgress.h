// Nested progress: each level of the work (the install phases, each
// operation of a phase, the loop of a long operation) pushes a sub-range of
// its parent's range and reports its own fraction of it; the overall
// fraction goes to the user interface only when it has grown by at least a
// thousandth. Install worker only; the user-interface thread resets it
// between runs. Every step is a float.
#pragma once
#include <cstddef>
#include <vector>

namespace Vardmoor {

struct ProgressRange {
    float base;   // fractions of the whole run
    float scale;
};

class InstallProgress {
public:
    using Reporter = void (*)(float fraction);

    // Reset; reports through PostProgressFraction.
    InstallProgress();
    // Empties the stack, last reported := 0, pushes the whole run {0, 1}.
    void Reset();
    // A child [start, start + length) of the top range, both fractions of
    // it; then reports its start (SetFraction 0).
    void PushRange(float start, float length);
    // Nothing when the stack is empty.
    void PopRange();
    // v = base + scale * fraction of the top range; when v is at least 0.001
    // above the last report, reports min(v + 0.001, 1) and remembers v.
    void SetFraction(float fraction);

    float GetLastReported() const { return lastReported_; }
    size_t GetDepth() const { return ranges_.size(); }
    // Where reports go; null restores PostProgressFraction. For tests.
    void SetReporter(Reporter reporter);

private:
    std::vector<ProgressRange> ranges_;
    float lastReported_ = 0;
    Reporter reporter_;
};

extern InstallProgress g_installProgress;

// Pushes a range for its lifetime.
class ProgressRangeScope {
public:
    ProgressRangeScope(float start, float length);
    ~ProgressRangeScope();
    ProgressRangeScope(const ProgressRangeScope&) = delete;
    ProgressRangeScope& operator=(const ProgressRangeScope&) = delete;

private:
    bool pushed_;
};

}  // namespace Vardmoor
