// Shared set-up of the message and description tests: the pools as the
// daemon creates them, recorded traffic read from fixtures/, a client record
// on the heap, and a small receive loop that feeds bytes to the parser the
// way the client's receive path does (interleaved '$' frames taken off
// whole, RTSP text handed to rtsp_msg_parser).
#pragma once

#include <stdint.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys_buf.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rcua.h"

namespace msg_test {

// The pools as the daemon creates them; a pool that exists is kept, so the
// first suite of the binary fixes the sizes for all.
inline void init_pools()
{
    ASSERT_TRUE(sys_buf_init(16));
    ASSERT_TRUE(rtsp_msg_buf_init(8));
}

// Recorded traffic from fixtures/, byte for byte.
inline std::string fixture(const char* name)
{
    std::filesystem::path p = std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
    std::ifstream in(p, std::ios::binary);
    EXPECT_TRUE(in.good()) << p;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What the answer handler saw of one message, copied before it is freed.
struct Seen {
    int msg_type = -2;
    uint32_t sub_type = 0;
    std::string fline_name;
    std::string fline_value;
    int ctt_type = 0;
    int ctt_len = 0;
    int sdp_len = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> body;
};

inline std::vector<std::pair<std::string, std::string>> lines_of(PPSN_CTX* list)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (HDRV* h = (HDRV*)pps_lookup_start(list); h != NULL; h = (HDRV*)pps_lookup_next(list, h)) {
        out.emplace_back(h->header, h->value_string != NULL ? h->value_string : "");
    }
    pps_lookup_end(list);
    return out;
}

// One item taken off the stream: an interleaved frame (channel) or a message.
struct Item {
    bool frame;
    int channel;
    int len;
};

// A client record whose answer handler records every message and then runs
// the test's own check on it while the message still exists.
class Client {
public:
    Client()
    {
        rua_.reset(new RCUA);
        rcua_init(rua_.get());
        rua_->res_handler = &Client::handler;
        rua_->owner = this;
    }

    RCUA* get() { return rua_.get(); }
    RCUA* operator->() { return rua_.get(); }

    std::vector<Seen> seen;
    std::vector<Item> items;
    bool accept = true;
    std::function<void(RCUA*, RTSP_MSG*)> on_msg;

    // Appends data in chunks of at most chunk bytes, draining after each
    // chunk as the receive path does. Returns the first failure (-1) of the
    // parser, else 0.
    int feed(const std::string& data, size_t chunk = 0)
    {
        if (chunk == 0) {
            chunk = data.size();
        }
        for (size_t at = 0; at < data.size(); at += chunk) {
            std::string part = data.substr(at, chunk);
            if (rua_->rcv_dlen + (int)part.size() > RTSP_RCV_BUF_SIZE) {
                ADD_FAILURE() << "receive buffer full";
                return -1;
            }
            memcpy(rua_->rcv_buf + rua_->rcv_dlen, part.data(), part.size());
            rua_->rcv_dlen += (int)part.size();
            rua_->rcv_buf[rua_->rcv_dlen] = '\0';
            if (drain() < 0) {
                return -1;
            }
        }
        return 0;
    }

private:
    // Bounded: every round takes something off the buffer or stops.
    int drain()
    {
        for (int round = 0; round < 1000 && rua_->rcv_dlen > 0; round++) {
            int flen = rtsp_interleaved_frame_len(rua_->rcv_buf, rua_->rcv_dlen);
            if (flen > 0) {
                if (rua_->rcv_dlen < flen) {
                    return 0;
                }
                items.push_back({true, (uint8_t)rua_->rcv_buf[1], flen});
                memmove(rua_->rcv_buf, rua_->rcv_buf + flen, rua_->rcv_dlen - flen);
                rua_->rcv_dlen -= flen;
                continue;
            }
            if (flen == 0) {
                return 0;
            }
            if (!rtsp_is_rtsp_msg(rua_->rcv_buf, rua_->rcv_dlen)) {
                // The start of a method name may still be arriving.
                return rua_->rcv_dlen < 16 ? 0 : -1;
            }
            int r = rtsp_msg_parser(rua_.get());
            if (r <= 0) {
                return r;
            }
        }
        return 0;
    }

    static bool handler(RCUA* p_rua, RTSP_MSG* msg)
    {
        Client* self = (Client*)p_rua->owner;
        Seen s;
        s.msg_type = msg->msg_type;
        s.sub_type = msg->msg_sub_type;
        s.fline_name = msg->fline_name;
        s.fline_value = msg->fline_value != NULL ? msg->fline_value : "";
        s.ctt_type = msg->ctt_type;
        s.ctt_len = msg->ctt_len;
        s.sdp_len = msg->sdp_len;
        s.headers = lines_of(&msg->hdr_ctx);
        s.body = lines_of(&msg->sdp_ctx);
        self->seen.push_back(s);
        self->items.push_back({false, -1, 0});
        if (self->on_msg) {
            self->on_msg(p_rua, msg);
        }
        return self->accept;
    }

    std::unique_ptr<RCUA> rua_;
};

// Every test checks that all units came back.
class PoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_pools(); }

    void SetUp() override
    {
        hdrv_idle_ = hdrv_buf_idle_num();
        net_idle_ = net_buf_idle_num();
    }

    void TearDown() override
    {
        EXPECT_EQ(hdrv_idle_, hdrv_buf_idle_num());
        EXPECT_EQ(net_idle_, net_buf_idle_num());
    }

private:
    int hdrv_idle_ = 0;
    int net_idle_ = 0;
};

}  // namespace msg_test
