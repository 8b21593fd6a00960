/*
 * Maps a fraction of the innermost range to a fraction of the whole run and passes it on in steps
 * of at least a thousandth. A push composes with the top of the stack, so nested work needs no
 * knowledge of its parents. A pop reports nothing; the parent's next SetFraction does.
 */
#include "App/InstallProgress.h"

#include "Win32/Bridge.h"

namespace Vardmoor {

InstallProgress::InstallProgress() : reporter_(PostProgressFraction)
{
    Reset();
}

void InstallProgress::SetReporter(Reporter reporter)
{
    reporter_ = reporter ? reporter : PostProgressFraction;
}

void InstallProgress::Reset()
{
    ranges_.clear();
    lastReported_ = 0;
    ranges_.push_back(ProgressRange{0, 1.0f});
}

void InstallProgress::PushRange(float start, float length)
{
    const ProgressRange& top = ranges_.back();
    float base = top.base + top.scale * start;
    float scale = top.scale * length;
    // Base and scale are worked out before this call because growth of the vector would leave top
    // dangling.
    ranges_.push_back(ProgressRange{base, scale});
    SetFraction(0);
}

void InstallProgress::PopRange()
{
    if (!ranges_.empty())
        ranges_.pop_back();
}

void InstallProgress::SetFraction(float fraction)
{
    const ProgressRange& top = ranges_.back();
    float value = top.base + top.scale * fraction;
    float step = value - lastReported_;
    if (step >= 0.001f) {
        float reported = value + 0.001f;
        reporter_(reported < 1.0f ? reported : 1.0f);
        lastReported_ = value;
    }
}

ProgressRangeScope::ProgressRangeScope(float start, float length) : pushed_(true)
{
    g_installProgress.PushRange(start, length);
}

ProgressRangeScope::~ProgressRangeScope()
{
    if (pushed_)
        g_installProgress.PopRange();
}

}  // namespace Vardmoor
