// The statuses the health service answers and the watches that follow them:
// a watch hears the current status at once, every change of its own name
// only, and NOT_SERVING as its last word when the server stops.
#include "service/HealthStatus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using grpc::health::v1::HealthCheckResponse;

// Every status a watch was told, in order, with whether it was the last.
struct Recorder : HealthStatus::Watcher {
  std::vector<std::pair<ServingStatus, bool>> told;
  void statusIs(ServingStatus status, bool last) override { told.emplace_back(status, last); }
};

using Told = std::vector<std::pair<ServingStatus, bool>>;

TEST(HealthStatus, CheckFindsOnlyNamesThatWereSet) {
  HealthStatus statuses;
  statuses.set("", HealthCheckResponse::SERVING);
  statuses.set("zelvor.Zelvor", HealthCheckResponse::SERVING);
  EXPECT_EQ(statuses.status(""), HealthCheckResponse::SERVING);
  EXPECT_EQ(statuses.status("zelvor.Zelvor"), HealthCheckResponse::SERVING);
  EXPECT_EQ(statuses.status("zelvor.Nothing"), std::nullopt);
  statuses.set("zelvor.Zelvor", HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(statuses.status("zelvor.Zelvor"), HealthCheckResponse::NOT_SERVING);
}

TEST(HealthStatus, AWatchHearsTheCurrentStatusThenEveryChangeOfItsName) {
  HealthStatus statuses;
  statuses.set("zelvor.Zelvor", HealthCheckResponse::SERVING);
  auto known = std::make_shared<Recorder>();
  auto unknown = std::make_shared<Recorder>();
  statuses.watch("zelvor.Zelvor", known);
  statuses.watch("later", unknown);
  EXPECT_EQ(known->told, (Told{{HealthCheckResponse::SERVING, false}}));
  EXPECT_EQ(unknown->told, (Told{{HealthCheckResponse::SERVICE_UNKNOWN, false}}));

  statuses.set("zelvor.Zelvor", HealthCheckResponse::NOT_SERVING);
  statuses.set("later", HealthCheckResponse::SERVING);
  EXPECT_EQ(known->told, (Told{{HealthCheckResponse::SERVING, false}, {HealthCheckResponse::NOT_SERVING, false}}));
  EXPECT_EQ(unknown->told,
            (Told{{HealthCheckResponse::SERVICE_UNKNOWN, false}, {HealthCheckResponse::SERVING, false}}));

  // An ended watch hears nothing more.
  statuses.unwatch(known.get());
  statuses.set("zelvor.Zelvor", HealthCheckResponse::SERVING);
  EXPECT_EQ(known->told.size(), 2u);
}

TEST(HealthStatus, ShutdownTellsEveryWatchNotServingAsItsLastAndStopsChanges) {
  HealthStatus statuses;
  statuses.set("", HealthCheckResponse::SERVING);
  auto watch = std::make_shared<Recorder>();
  statuses.watch("", watch);
  statuses.shutdown();
  EXPECT_EQ(watch->told, (Told{{HealthCheckResponse::SERVING, false}, {HealthCheckResponse::NOT_SERVING, true}}));
  EXPECT_EQ(statuses.status(""), HealthCheckResponse::NOT_SERVING);

  statuses.set("", HealthCheckResponse::SERVING);
  EXPECT_EQ(statuses.status(""), HealthCheckResponse::NOT_SERVING) << "no change after shutdown";
  EXPECT_EQ(watch->told.size(), 2u) << "a watch hears its last status once";

  // A watch that comes after hears the last status at once.
  auto late = std::make_shared<Recorder>();
  statuses.watch("zelvor.Zelvor", late);
  EXPECT_EQ(late->told, (Told{{HealthCheckResponse::NOT_SERVING, true}}));
  // Shutting down twice changes nothing.
  statuses.shutdown();
  EXPECT_EQ(watch->told.size(), 2u);
}

}  // namespace
