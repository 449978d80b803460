// The simulator keeps its own copy of the model family; it must name the same
// models as the driver's table, with the same channel counts.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "driver/models.h"
#include "tools/sim/options.h"

TEST(ModelTable, SimulatorPlaysExactlyTheDriversModels) {
    std::set<std::string> driver;
    for (const auto& group : sModelList) driver.insert(group.begin(), group.end());
    const std::vector<std::string> names = sim::knownModels();
    const std::set<std::string> simulated(names.begin(), names.end());
    EXPECT_EQ(names.size(), simulated.size()) << "a name twice in the simulator's table";
    for (const std::string& model : driver)
        EXPECT_TRUE(simulated.count(model)) << model << " is not played by the simulator";
    for (const std::string& model : simulated)
        EXPECT_TRUE(driver.count(model)) << model << " is not in the driver's table";
}

TEST(ModelTable, SimulatorAndDriverAgreeOnChannels) {
    for (const std::string& model : sim::knownModels())
        EXPECT_EQ(sim::modelChannels(model), modelChannels(model)) << model;
    for (const auto& group : sModelList)
        for (const std::string& model : group)
            EXPECT_EQ(sim::modelChannels(model), modelChannels(model)) << model;
    EXPECT_EQ(modelChannels("VX9999"), 0);
    EXPECT_EQ(sim::modelChannels("VX9999"), 0);
}
