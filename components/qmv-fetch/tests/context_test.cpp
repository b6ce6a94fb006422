/*
 * Checks that build_client keeps its three time-outs and hands the connect and stall time-outs to
 * the HTTP client, the stall one as idle time-out with no total time-out. It also checks that the
 * context shares the caller's cancel token, and that send_progress drops messages rather than
 * waiting when the channel is full or closed.
 */
#include "qmv/fetch/context.hpp"

#include <gtest/gtest.h>

namespace qmv::fetch {
namespace {

using std::chrono::milliseconds;

TEST(BuildClient, KeepsTheSettingsAndSharesSenderAndToken) {
  Channel<FetchProgress> channel(8);
  CancelToken token;
  auto ctx = build_client(kConnectTimeout, milliseconds(200), milliseconds(10), channel, token);
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ(ctx->connect_timeout, milliseconds(15'000));
  EXPECT_EQ(ctx->stall_timeout, milliseconds(200));
  EXPECT_EQ(ctx->first_backoff, milliseconds(10));
  EXPECT_EQ(ctx->client.options().connect_timeout, milliseconds(15'000));
  EXPECT_FALSE(ctx->client.options().total_timeout);
  EXPECT_EQ(ctx->client.options().idle_timeout, milliseconds(200));
  token.cancel();
  EXPECT_TRUE(ctx->cancel_token.is_cancelled());
}

TEST(BuildClient, AFullOrClosedChannelDropsProgress) {
  Channel<FetchProgress> channel(8);
  auto ctx = build_client(kConnectTimeout, kStallTimeout, kFirstBackoff, channel, CancelToken{});
  ASSERT_TRUE(ctx);
  for (std::uint64_t i = 0; i < 20; ++i) ctx->send_progress({kPhaseMain, i, 100, 5});
  // Capacity 8: messages 0 to 7 stay and the other 12 are dropped.
  EXPECT_EQ(channel.size(), 8u);
  EXPECT_EQ(channel.receive(), (FetchProgress{kPhaseMain, 0, 100, 5}));
  channel.close();
  ctx->send_progress({kPhaseFinished, 1, 1, 0});  // no receiver: quietly dropped
  EXPECT_EQ(channel.size(), 7u);
}

}  // namespace
}  // namespace qmv::fetch
