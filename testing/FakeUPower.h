#pragma once
// A stand-in UPower on a private bus: the manager's OnBattery, LidIsPresent,
// LidIsClosed and EnumerateDevices, and devices with Type, PowerSupply, State
// and IsPresent; each change the test makes is signalled as UPower does
// (PropertiesChanged). The real UPower needs the system bus and power-supply
// devices, which no test machine has.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace Testing {

class FakeUPower {
public:
    struct Device {
        std::string name; // the object path's last part
        unsigned type = 2; // 1 line power, 2 battery, 3 UPS
        bool powerSupply = true;
        unsigned state = 1; // 1 charging, 2 discharging, 4 fully charged, 5 pending charge
        bool isPresent = true;
    };
    struct Manager {
        bool onBattery = false;
        bool lidIsPresent = true;
        bool lidIsClosed = false;
    };
    FakeUPower(const std::string& busAddress, Manager manager, std::vector<Device> devices);
    ~FakeUPower();
    FakeUPower(const FakeUPower&) = delete;
    FakeUPower& operator=(const FakeUPower&) = delete;

    bool ok() const { return owned_; }
    // Without `signal` the change is read but not yet announced.
    void setOnBattery(bool on, bool signal = true);
    void setLidClosed(bool closed);
    void setDevicePresent(std::size_t index, bool present);

    // From the bus thread.
    Manager manager() const;
    std::vector<Device> devices() const;

private:
    void run(const std::string& address);
    void emitChanged(const std::string& path, const char* interface, const char* name, bool value);
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    bool owned_ = false;
    Manager manager_;
    std::vector<Device> devices_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
};

} // namespace Testing
