#include "wallbox/page_report.h"

#include <gtest/gtest.h>

namespace wallbox {
namespace {

TEST(PageReport, ReadsWhatTheLookFound) {
  PageReport report;
  report.text = "kept";
  ASSERT_TRUE(read_look(R"({"url":"http://box/wallbox","status":200,
      "buttons":{"start":null,"stop":"Stop Charging","eco":"Set Eco","full":"Set Full",
                 "solar":"Set Solar"},
      "labels":["Begin Session","Stop Charging"],"browser":"HeadlessChrome/120"})",
                        report));
  EXPECT_TRUE(report.looked);
  EXPECT_EQ(report.url, "http://box/wallbox");
  EXPECT_EQ(report.http_status, 200);
  EXPECT_EQ(report.browser, "HeadlessChrome/120");
  ASSERT_EQ(report.buttons.size(), 5u);
  EXPECT_EQ(report.buttons[0].name, "start");
  EXPECT_FALSE(report.buttons[0].label.has_value());
  EXPECT_EQ(report.buttons[1].label, "Stop Charging");
  EXPECT_EQ(report.labels_on_page, (std::vector<std::string>{"Begin Session", "Stop Charging"}));
  EXPECT_EQ(report.text, "kept");  // not the look's to touch
}

// Whatever the page made of its globals, the look's answer is read without
// a throw: a wrong type reads as nothing found, and a page can neither
// smuggle in more labels than the look takes nor a user in the address.
TEST(PageReport, ToleratesAnswersOfTheWrongShape) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"not json", "{", false},
      {"not an object", "[1,2]", false},
      {"wrong types", R"({"url":5,"status":"200","buttons":[],"labels":{},"browser":null})", true},
      {"buttons of the wrong type", R"({"buttons":{"start":true,"stop":7}})", true},
      {"empty", "{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageReport report;
    EXPECT_EQ(read_look(c.json, report).has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(report.http_status, 0);
    ASSERT_EQ(report.buttons.size(), 5u);
    for (const ButtonSeen& button : report.buttons) EXPECT_FALSE(button.label.has_value());
  }

  std::string many = R"({"url":"http://user:pw@box/","labels":[)";
  for (int i = 0; i < 100; ++i) many += std::string(i == 0 ? "" : ",") + "\"b\"";
  many += "]}";
  PageReport report;
  ASSERT_TRUE(read_look(many, report));
  EXPECT_EQ(report.labels_on_page.size(), 40u);
  EXPECT_EQ(report.url, "http://box/");
}

TEST(PageReport, AddressesLoseTheirUserAndPassword) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://box/wallbox", "http://box/wallbox"},
      {"http://user:pass@box/wallbox", "http://box/wallbox"},
      {"http://user@box:8080", "http://box:8080"},
      {"mqtts://u:p%40ss@broker:8883", "mqtts://broker:8883"},
      // An @ after the host is the path's or the query's.
      {"http://box/wallbox?to=a@b", "http://box/wallbox?to=a@b"},
      {"http://box/#a@b", "http://box/#a@b"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(without_credentials(c.url), c.want);
  }
}

}  // namespace
}  // namespace wallbox
