// The SSH and telnet services through the shell journal (nothing is
// executed here): the 2/1/off policy on private and public addresses of
// every uplink, and the policy applied again when an uplink refresh changes
// the answer.
#include "remote_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "route_manager.h"
#include "shell.h"

namespace {

const char* const private_ip = "192.168.1.168";
const char* const public_ip = "8.8.4.4";

class RemoteAccess : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        default_config();
        g_sys.lan[0].ifname = "eth0";
        g_sys.lan[0].dhcp_enable = 0;
        g_sys.lan[0].ip = private_ip;
        g_sys.g4_dev_exist = g_sys.g4_enable = 0;
        g_sys.wifi_dev_exist = g_sys.wifi_enable = 0;
        for (const char* f : {"eth0_dhcp_ip", "usb0_dhcp_ip", "wlan0_dhcp_ip"}) unlink((tmp_dir() + f).c_str());
        adaptor_manager::get().reset();
        route_manager_calls& c = route_manager_calls_get();
        c.restart_discover_respond = [] {};
        c.onvif_discovery_restart = [](int) {};
        c.led_ip = [](const char*, const char*, const char*) {};
        c.wifi_ok = [](std::string&) { return false; };
        shell_clear_script();
        shell_clear_journal();
    }
    void TearDown() override { route_manager_calls_get() = route_manager_default_calls(); }

    static std::string ssh_start() { return runtime_dir() + "dropbear/run &"; }
    // The journal's SSH and telnet commands only.
    static std::vector<std::string> service_commands() {
        std::vector<std::string> out;
        for (const std::string& c : shell_journal())
            if (c.find("dropbear") != std::string::npos || c.find("telnetd") != std::string::npos) out.push_back(c);
        return out;
    }
    // A lease of `ifname` and a refresh that reads it.
    static void lease(const std::string& ifname, const std::string& ip) {
        write_text_file(tmp_dir() + ifname + "_dhcp_ip", ip + "\n");
        write_text_file(tmp_dir() + ifname + "_dhcp_mask", "255.255.255.0\n");
        external_update();
        adaptor_update();
    }
};

const char* const ssh_stop = "killall dropbear 2>/dev/null";

}  // namespace

TEST_F(RemoteAccess, PolicyOnTheFirstPortAddress) {
    struct row {
        uint32_t setting;
        const char* ip;
        bool on;
    } rows[] = {
        {2, private_ip, true}, {2, public_ip, true},   {1, private_ip, true}, {1, public_ip, false},
        {0, private_ip, false}, {0, public_ip, false}, {3, private_ip, false}, {3, public_ip, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.setting) + " " + r.ip);
        g_sys.lan[0].ip = r.ip;
        g_sys.sshd_enable = r.setting;
        g_sys.telnetd_enable = r.setting;
        shell_clear_journal();
        sshd_service();
        telnetd_service();
        EXPECT_EQ(shell_journal(), (std::vector<std::string>{r.on ? ssh_start() : ssh_stop,
                                                             r.on ? "telnetd &" : "killall telnetd"}));
    }
    shell_clear_journal();
    start_sshd();
    stop_sshd();
    start_telnetd();
    stop_telnetd();
    EXPECT_EQ(shell_journal(), (std::vector<std::string>{ssh_start(), ssh_stop, "telnetd &", "killall telnetd"}));
}

TEST_F(RemoteAccess, EveryUplinkAddressCounts) {
    g_sys.sshd_enable = 1;
    EXPECT_TRUE(uplinks_all_private());

    // A public 4G lease beside a private wired port.
    g_sys.g4_dev_exist = g_sys.g4_enable = 1;
    lease("usb0", public_ip);
    EXPECT_FALSE(uplinks_all_private());
    shell_clear_journal();
    sshd_service();
    EXPECT_EQ(service_commands(), std::vector<std::string>{ssh_stop});
    g_sys.g4_dev_exist = g_sys.g4_enable = 0;
    EXPECT_TRUE(uplinks_all_private()) << "an uplink switched off does not count";

    // A public Wi-Fi station address from its profile.
    g_sys.wifi_dev_exist = g_sys.wifi_enable = 1;
    g_sys.wifi_index = 0;
    g_sys.ap[0].dhcp_enable = 0;
    g_sys.ap[0].ip = public_ip;
    EXPECT_FALSE(uplinks_all_private());
    g_sys.ap[0].ip = "10.1.2.3";
    EXPECT_TRUE(uplinks_all_private());

    // A public lease on the wired port itself.
    g_sys.lan[0].dhcp_enable = 1;
    write_text_file(tmp_dir() + "eth0_dhcp_ip", std::string(public_ip) + "\n");
    EXPECT_FALSE(uplinks_all_private());
}

TEST_F(RemoteAccess, RefreshAppliesThePolicyAgainOnChange) {
    g_sys.lan[0].dhcp_enable = 1;
    g_sys.sshd_enable = 1;
    g_sys.telnetd_enable = 1;
    lease("eth0", "192.168.7.20");
    sshd_service();
    telnetd_service();
    EXPECT_EQ(service_commands(), (std::vector<std::string>{ssh_start(), "telnetd &"}));

    // The lease turns public: both servers stop at this refresh.
    shell_clear_journal();
    lease("eth0", public_ip);
    EXPECT_EQ(service_commands(), (std::vector<std::string>{ssh_stop, "killall telnetd"}));

    // Another refresh with the same answer changes nothing.
    shell_clear_journal();
    external_update();
    adaptor_update();
    EXPECT_TRUE(service_commands().empty());

    // Back to private: started again; only the services set to 1.
    g_sys.telnetd_enable = 2;
    shell_clear_journal();
    lease("eth0", "192.168.7.21");
    EXPECT_EQ(service_commands(), std::vector<std::string>{ssh_start()});

    // A refresh without any change found runs nothing at all.
    shell_clear_journal();
    adaptor_update();
    EXPECT_TRUE(shell_journal().empty());
}
