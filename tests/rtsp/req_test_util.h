// Shared set-up of the request, authentication and SRTP tests: libsrtp, a
// client record whose RTSP "socket" is one end of a socket pair (so that
// what rcua_send_rtsp_msg writes can be read back whole), and received
// answers parsed into message records. Pools and fixtures are those of
// rtsp_msg_test_util.h.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/sys_buf.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_rcua.h"
#include "rtsp/rtsp_send.h"
#include "rtsp/rtsp_srtp.h"
#include "rtsp_msg_test_util.h"

namespace req_test {

using msg_test::fixture;
using msg_test::init_pools;

// libsrtp2 refuses a second srtp_init in one process (bad_param: its debug
// module is loaded already); another suite of this binary may have run it.
inline void init_srtp()
{
    static const srtp_err_status_t status = srtp_init();
    ASSERT_TRUE(status == srtp_err_status_ok || status == srtp_err_status_bad_param) << status;
}

// A client record (large: heap) connected to a socket pair.
class Client {
public:
    Client()
    {
        rua_.reset(new RCUA);
        rcua_init(rua_.get());
        int sv[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            rua_->fd = sv[0];
            peer_ = sv[1];
        } else {
            ADD_FAILURE() << "socketpair: " << strerror(errno);
        }
    }

    ~Client()
    {
        rtsp_free_all_srtp(rua_.get());
        if (rua_->fd > 0) {
            close(rua_->fd);
        }
        if (peer_ >= 0) {
            close(peer_);
        }
    }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    RCUA* get() { return rua_.get(); }
    RCUA* operator->() { return rua_.get(); }
    int peer() const { return peer_; }

    // Everything written to the connection so far (the pair delivers a
    // whole send at once, so nothing here has to wait).
    std::string take_sent()
    {
        std::string out;
        char buf[4096];
        for (int i = 0; i < 64; i++) {
            ssize_t n = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            out.append(buf, n);
        }
        return out;
    }

    // Sends msg (then frees it) and returns the wire text; "" for NULL.
    std::string send_and_take(RTSP_MSG* msg)
    {
        if (msg == NULL) {
            return "";
        }
        int n = rcua_send_rtsp_msg(rua_.get(), msg);
        rtsp_free_msg(msg);
        std::string text = take_sent();
        EXPECT_EQ(n, (int)text.size());
        return text;
    }

private:
    std::unique_ptr<RCUA> rua_;
    int peer_ = -1;
};

// A received message parsed into a pooled record; the header block (and the
// body, if any) must be complete.
class Answer {
public:
    explicit Answer(const std::string& text)
    {
        msg_ = rtsp_get_msg_buf();
        if (msg_ == NULL) {
            ADD_FAILURE() << "no message record";
            return;
        }
        size_t hdr = text.find("\r\n\r\n");
        if (hdr == std::string::npos || text.size() >= NET_BUF_SIZE) {
            ADD_FAILURE() << "incomplete answer";
            return;
        }
        hdr += 4;
        memcpy(msg_->msg_buf, text.data(), text.size());
        msg_->msg_buf[text.size()] = '\0';
        int n = rtsp_msg_parse_part1(msg_->msg_buf, (int)hdr, msg_);
        EXPECT_EQ((int)hdr, n) << text;
    }

    ~Answer() { rtsp_free_msg(msg_); }

    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    RTSP_MSG* get() { return msg_; }

private:
    RTSP_MSG* msg_ = NULL;
};

// Header value of name in a request text, "" when absent.
inline std::string header_value(const std::string& text, const std::string& name)
{
    std::string key = "\r\n" + name + ": ";
    size_t at = text.find(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    return text.substr(at, text.find("\r\n", at) - at);
}

}  // namespace req_test
