#include "sim/fault_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

std::vector<LineFault> Draws(std::uint32_t seed, const FaultRates &rates, int n)
{
    FaultPlan plan(seed, rates);
    std::vector<LineFault> faults;
    for (int i = 0; i < n; ++i)
        faults.push_back(plan.Next());
    return faults;
}

FaultRates EveryFault(double share)
{
    return { share, share, share, share, share, share, share };
}

TEST(FaultPlanTest, TheSameSeedGivesTheSameFaults)
{
    EXPECT_EQ(Draws(7, EveryFault(0.1), 500), Draws(7, EveryFault(0.1), 500));
    EXPECT_NE(Draws(7, EveryFault(0.1), 500), Draws(8, EveryFault(0.1), 500));
}

TEST(FaultPlanTest, EachFaultMeetsItsShare)
{
    const int n = 20000;
    std::map<LineFault, int> seen;
    for (LineFault fault : Draws(1, { 0.05, 0.10, 0.02, 0.03, 0.04, 0.06, 0.05 }, n))
        ++seen[fault];
    // loose bounds: 20000 draws put each share well within +-25 % of its expectation
    const std::pair<LineFault, double> shares[] = {
        { LineFault::Drop, 0.05 },      { LineFault::Corrupt, 0.10 },
        { LineFault::Truncate, 0.02 },  { LineFault::WrongStation, 0.03 },
        { LineFault::Exception, 0.04 }, { LineFault::Late, 0.06 },
        { LineFault::Stray, 0.05 },     { LineFault::None, 0.65 },
    };
    for (const auto &share : shares) {
        EXPECT_GT(seen[share.first], share.second * n * 0.75) << FaultPlan::Name(share.first);
        EXPECT_LT(seen[share.first], share.second * n * 1.25) << FaultPlan::Name(share.first);
    }
}

TEST(FaultPlanTest, AShareOfOneMeetsEveryRequestAndNoneMeetsNone)
{
    FaultRates always;
    always.drop = 1;
    for (LineFault fault : Draws(3, always, 200))
        EXPECT_EQ(fault, LineFault::Drop);
    for (LineFault fault : Draws(3, FaultRates(), 200))
        EXPECT_EQ(fault, LineFault::None);
}

TEST(FaultPlanTest, SpoilsAnswersAsTheSlaveDoes)
{
    EXPECT_EQ(FaultPlan::SlaveFault(LineFault::Drop).mode, FaultMode::Silent);
    EXPECT_EQ(FaultPlan::SlaveFault(LineFault::Corrupt).mode, FaultMode::BadLrc);
    EXPECT_EQ(FaultPlan::SlaveFault(LineFault::Truncate).mode, FaultMode::Truncated);
    EXPECT_EQ(FaultPlan::SlaveFault(LineFault::WrongStation).mode, FaultMode::WrongStation);
    EXPECT_EQ(FaultPlan::SlaveFault(LineFault::Exception).mode, FaultMode::Exception);
    // a late answer is the right answer, only later; a stray one comes before the right one
    EXPECT_EQ(FaultPlan::SlaveFault(LineFault::Late).mode, FaultMode::None);
    EXPECT_EQ(FaultPlan::SlaveFault(LineFault::Stray).mode, FaultMode::None);
}

} // namespace
