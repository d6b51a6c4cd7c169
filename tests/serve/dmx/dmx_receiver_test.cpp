// What `?` and the panel's API tell of the DMX front end, from one view.
#include "serve/dmx/dmx_receiver.h"

#include <string>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "serve/panel/panel_server.h"

#include "../fake_controller_link.h"

namespace {

// One view that hits each formatting rule: a source name with a control byte, a source with no
// name, and a slot range.
DmxView show_view()
{
    DmxView view;
    view.sacn_universe = 1;
    // 0x12 is 18, which the query line prints as 0:1:2 and the JSON as the plain number 18.
    view.artnet_port_address = 0x12;
    view.listen = "every-interface";
    view.frames = 40;
    view.dropped = 3;
    view.sources.push_back({"sacn", "xLights\x01", "10.0.0.5:5568", 150, 39.96, 12});
    // An empty name leaves name= out of the query line.
    view.sources.push_back({"artnet", "", "10.0.0.6:6454", 100, 20, 900});
    // First slot 129 with count 3 prints as the range 129-131.
    view.slots.push_back({"VOC2", 129, 3, {255, 0, 128}});
    return view;
}

TEST(DmxView, QueryLinesShowUniversesSourcesAndSlots)
{
    EXPECT_EQ(dmx_query_lines(show_view()),
              "dmx sacn=1 artnet=0:1:2 on=every-interface frames=40 dropped=3\n"
              "dmx-source sacn from=10.0.0.5:5568 name=\"xLights?\" priority=150 fps=40.0 heard=12ms\n"
              "dmx-source artnet from=10.0.0.6:6454 priority=100 fps=20.0 heard=900ms\n"
              "dmx-slots VOC2 129-131 levels=255,0,128\n");
}

TEST(DmxView, PanelSnapshotCarriesTheSameView)
{
    asio::io_context loop(1);
    FakeControllerLink link;
    Hub hub(loop, link, [](OutputMap&) {}, [](const std::string&) {});
    // The last callback fills the view and returns true, which is what puts a dmx object in the
    // snapshot.
    const std::string json = panel_snapshot(
        hub, [](OutputMap& map) { reset_output_map(map); }, nullptr,
        [](DmxView& view) {
            view = show_view();
            return true;
        });
    EXPECT_NE(json.find("\"dmx\":{"), std::string::npos) << json;
    EXPECT_NE(json.find("\"sacn_universe\":1"), std::string::npos) << json;
    EXPECT_NE(json.find("\"artnet_port_address\":18"), std::string::npos) << json;
    // The source object is matched as one exact substring, so the keys must come in this sorted
    // order.
    EXPECT_NE(json.find("{\"address\":\"10.0.0.5:5568\",\"frames_per_second\":39.96,\"heard_ms_ago\":12,"
                        "\"name\":\"xLights\\u0001\",\"priority\":150,\"protocol\":\"sacn\"}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"controller\":\"VOC2\",\"count\":3,\"first\":129,\"levels\":[255,0,128]}"),
              std::string::npos)
        << json;
    // Without the DMX callback the snapshot has no dmx key at all.
    const std::string without = panel_snapshot(hub, [](OutputMap& map) { reset_output_map(map); });
    EXPECT_EQ(without.find("\"dmx\""), std::string::npos) << without;
}

} // namespace
