// The one-copy rule: a copy started while another still exits (its window
// gone, its mutex still held) runs once that copy has ended; one started
// beside a copy that keeps running without a window gives up in time.
#include "desktop/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velphone {
namespace {
namespace single_instance_test {

// Names of this test run's own, so no real copy of the phone is involved.
std::wstring uniqueName(const wchar_t* what)
{
    return std::wstring(L"Local\\VelmoraTest.") + what + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
           std::to_wstring(GetTickCount64());
}

constexpr wchar_t kNoWindowClass[] = L"VelmoraTestNoSuchWindow";
constexpr UINT kShow = WM_APP + 3;

// The first copy: holds the mutex on a thread of its own until told to end,
// as the exiting program holds it on its main thread.
class FirstCopy {
public:
    explicit FirstCopy(const std::wstring& name)
    {
        thread_ = std::thread([this, name] {
            HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
            SetEvent(held_);
            WaitForSingleObject(end_, INFINITE);
            ReleaseMutex(mutex);
            CloseHandle(mutex);
        });
        WaitForSingleObject(held_, INFINITE);
    }
    ~FirstCopy()
    {
        end();
        thread_.join();
        CloseHandle(held_);
        CloseHandle(end_);
    }
    FirstCopy(const FirstCopy&) = delete;
    FirstCopy& operator=(const FirstCopy&) = delete;
    void end() { SetEvent(end_); }

private:
    HANDLE held_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE end_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread thread_;
};

TEST(SingleInstance, TheFirstCopyRuns)
{
    const std::wstring name = uniqueName(L"First");
    InstanceClaim claim = claimSingleInstance(name.c_str(), kNoWindowClass, kShow, 0);
    EXPECT_TRUE(claim.run);
    ASSERT_NE(claim.mutex, nullptr);
    CloseHandle(claim.mutex);
}

TEST(SingleInstance, ACopyStartedWhileTheFirstExitsRunsOnceItEnded)
{
    const std::wstring name = uniqueName(L"Exiting");
    FirstCopy first(name);
    // The first copy ends a moment after this one began to start.
    std::thread ending([&] {
        Sleep(300);
        first.end();
    });
    InstanceClaim claim = claimSingleInstance(name.c_str(), kNoWindowClass, kShow, 20000);
    ending.join();
    EXPECT_TRUE(claim.run);
    ASSERT_NE(claim.mutex, nullptr);
    // This copy holds the mutex now: a third one does not run beside it.
    std::thread third([&] {
        InstanceClaim again = claimSingleInstance(name.c_str(), kNoWindowClass, kShow, 0);
        EXPECT_FALSE(again.run);
        EXPECT_EQ(again.mutex, nullptr);
    });
    third.join();
    ReleaseMutex(claim.mutex);
    CloseHandle(claim.mutex);
}

TEST(SingleInstance, ACopyThatNeverLetsGoIsWaitedForOnlyAWhile)
{
    const std::wstring name = uniqueName(L"Stuck");
    FirstCopy first(name);
    // Returns while the first copy still holds the mutex (it lets go only at
    // the end of the test).
    InstanceClaim claim = claimSingleInstance(name.c_str(), kNoWindowClass, kShow, 300);
    EXPECT_FALSE(claim.run);
    EXPECT_EQ(claim.mutex, nullptr);
}

} // namespace single_instance_test
} // namespace
} // namespace velphone
