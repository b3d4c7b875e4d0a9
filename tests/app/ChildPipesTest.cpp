// The helpers that run our programs as children: a child that exits before it reads its input
// must fail the test's checks, never kill the test process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "app/RunProcess.h"
#include "support/ChildProcess.h"

namespace Telvar::Test {
namespace {

// Waits for the child to end without reaping it, so its pipes are closed on its side.
void WaitUntilEnded(pid_t pid) {
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(ChildPipes, WritingToAChildThatIsGoneFailsInsteadOfKillingTheTest) {
    // More than a pipe holds, so a child that stops reading part way is covered too.
    const std::string large(200000, 'x');
    {
        ChildProcess child({"/bin/true"});
        ASSERT_TRUE(child.started());
        WaitUntilEnded(child.id());
        EXPECT_FALSE(child.write("line\n"));
        EXPECT_FALSE(child.write(large));
        EXPECT_EQ(child.stop(), 0);
    }
    {
        ChildRun child({"/bin/true"});
        ASSERT_TRUE(child.Started());
        WaitUntilEnded(child.Pid());
        child.Write(large);
        ASSERT_TRUE(child.Wait(5000));
        EXPECT_EQ(child.Result().exitCode, 0);
    }
    // A signal of its own that was pending before stays pending for its owner.
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    raise(SIGPIPE);
    {
        ChildProcess child({"/bin/true"});
        WaitUntilEnded(child.id());
        EXPECT_FALSE(child.write("line\n"));
    }
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 1);
    const timespec now{};
    EXPECT_EQ(sigtimedwait(&pipeSignal, nullptr, &now), SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(ChildPipes, AChildThatReadsGetsAllOfALargeInput) {
    ChildRun child({"/usr/bin/wc", "-c"});
    ASSERT_TRUE(child.Started());
    child.Write(std::string(300000, 'y'));
    child.CloseInput();
    ASSERT_TRUE(child.Wait(10000));
    EXPECT_EQ(child.Result().out, "300000\n");
}

}  // namespace
}  // namespace Telvar::Test
