/*
 * Checks the range arithmetic by capturing reports in g_reports, which the tests share. Recorded
 * empties that list and brings a fresh InstallProgress; the scope test uses the global object, so
 * it clears the list itself and puts the default reporter back at the end.
 */
#include "App/InstallProgress.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Vardmoor;

namespace {
std::vector<float> g_reports;
void Record(float fraction)
{
    g_reports.push_back(fraction);
}

struct Recorded {
    InstallProgress progress;
    Recorded()
    {
        g_reports.clear();
        progress.SetReporter(Record);
    }
};
}  // namespace

TEST(InstallProgress, ReportsStepsOfAThousandthAhead)
{
    Recorded r;
    r.progress.SetFraction(0.0005f);
    EXPECT_TRUE(g_reports.empty());
    // The 0.0005 was not remembered, so the step still counts from 0 and just meets the threshold.
    r.progress.SetFraction(0.001f);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_NEAR(g_reports[0], 0.002f, 1e-6);
    r.progress.SetFraction(0.0015f);
    r.progress.SetFraction(0.0001f);  // backwards
    EXPECT_EQ(g_reports.size(), 1u);
    r.progress.SetFraction(0.9995f);
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[1], 1.0f);  // capped
    r.progress.SetFraction(1.0f);   // only 0.0005 further
    EXPECT_EQ(g_reports.size(), 2u);

    Recorded whole;
    whole.progress.SetFraction(1.0f);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0], 1.0f);
    EXPECT_EQ(whole.progress.GetLastReported(), 1.0f);
}

TEST(InstallProgress, NestedRanges)
{
    Recorded r;
    r.progress.PushRange(0.01f, 0.97f);
    r.progress.SetFraction(0.5f);
    // 0.01 + 0.97 * 0.5 = 0.495, reported a thousandth ahead.
    EXPECT_NEAR(g_reports.back(), 0.496f, 1e-5);
    r.progress.PopRange();
    r.progress.Reset();
    g_reports.clear();
    r.progress.PushRange(0.5f, 0.5f);
    r.progress.PushRange(0.5f, 0.5f);
    ASSERT_EQ(g_reports.size(), 2u);  // each push reports its start
    // The inner base is 0.5 + 0.5 * 0.5 = 0.75, plus the thousandth.
    EXPECT_NEAR(g_reports[1], 0.751f, 1e-6);
    EXPECT_EQ(r.progress.GetDepth(), 3u);
    r.progress.PopRange();
    r.progress.PopRange();
    r.progress.PopRange();
    r.progress.PopRange();  // nothing left: nothing happens
    EXPECT_EQ(r.progress.GetDepth(), 0u);
}

TEST(InstallProgress, ScopesPopOnEveryPath)
{
    g_reports.clear();
    g_installProgress.SetReporter(Record);
    g_installProgress.Reset();
    {
        ProgressRangeScope outer(0.25f, 0.5f);
        ProgressRangeScope inner(0, 0.5f);
        // The whole run that Reset pushed, plus the two scopes.
        EXPECT_EQ(g_installProgress.GetDepth(), 3u);
    }
    EXPECT_EQ(g_installProgress.GetDepth(), 1u);
    g_installProgress.SetReporter(nullptr);
}
