/*
 * Checks commands that wrap an execute function and an optional predicate, in an untyped form
 * taking a QVariant and a typed form that converts it first. The predicate only answers
 * CanExecute, and running a command does not consult it. Raising CanExecuteChanged also advances a
 * revision counter, whether or not anyone is still connected.
 */
#include "gui/commands/RelayCommand.hpp"

#include <gtest/gtest.h>

using Kelvane::GUI::Commands::Common::RelayCommand;
using Kelvane::GUI::Commands::Common::RelayCommandOf;

TEST(RelayCommandTest, WithoutAPredicateEverythingMayExecute) {
    QVariant seen;
    RelayCommand command([&](const QVariant& p) { seen = p; });
    EXPECT_TRUE(command.CanExecute(QVariant()));
    EXPECT_TRUE(command.CanExecute("x"));
    command.Execute(7);
    EXPECT_EQ(seen.toInt(), 7);
}

TEST(RelayCommandTest, ThePredicateDecidesAndExecuteDoesNotAskIt) {
    int runs = 0;
    RelayCommand command([&](const QVariant&) { ++runs; }, [](const QVariant& p) { return p.toInt() > 2; });
    EXPECT_FALSE(command.CanExecute(1));
    EXPECT_TRUE(command.CanExecute(3));
    // The predicate refuses 1, since 1 > 2 is false, yet the run is counted, so a caller that
    // cares has to ask CanExecute first.
    command.Execute(1);
    EXPECT_EQ(runs, 1);
}

TEST(RelayCommandTest, AnEmptyExecuteIsRefusedByName) {
    try {
        // An empty function is refused at construction, not at the first Execute.
        RelayCommand command(RelayCommand::ExecuteFunction{});
        FAIL();
    } catch (const Kelvane::Platform::ArgumentNullException& e) {
        EXPECT_EQ(e.ParamName(), "execute");
    }
    EXPECT_THROW(RelayCommandOf<int>(std::function<void(int)>{}), Kelvane::Platform::ArgumentNullException);
}

TEST(RelayCommandTest, TypedCommandsConvertTheirParameter) {
    int seen = 0;
    RelayCommandOf<int> command([&](int v) { seen = v; });
    EXPECT_TRUE(command.CanExecute("not an int")); // no predicate: the parameter is not looked at
    command.Execute(QVariant(4));
    EXPECT_EQ(seen, 4);
    // The text "4" is refused although QVariant itself could turn it into 4; the stored type has
    // to match.
    EXPECT_THROW(command.Execute("4"), Kelvane::GUI::Common::InvalidCastException);
    EXPECT_THROW(command.Execute(QVariant()), Kelvane::GUI::Common::InvalidCastException);
    RelayCommandOf<int> guarded([](int) {}, [](int v) { return v > 0; });
    // With a predicate the parameter must be converted, so 1.5 throws instead of being cut to 1.
    EXPECT_THROW(guarded.CanExecute(1.5), Kelvane::GUI::Common::InvalidCastException);
    EXPECT_TRUE(guarded.CanExecute(QVariant(2)));
}

TEST(RelayCommandTest, RevisionGrowsWithEveryCanExecuteChangedAndEndedSubscribersAreGone) {
    RelayCommand command([](const QVariant&) {});
    int raised = 0;
    auto* subscriber = new QObject();
    QObject::connect(&command, &RelayCommand::CanExecuteChanged, subscriber, [&] { ++raised; });
    command.RaiseCanExecuteChanged();
    EXPECT_EQ(command.Revision(), 1);
    EXPECT_EQ(raised, 1);
    delete subscriber; // the command held nothing of it
    command.RaiseCanExecuteChanged();
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(command.Revision(), 2);
    // The QML form never throws into the engine.
    RelayCommand failing([](const QVariant&) { throw std::runtime_error("x"); });
    EXPECT_NO_THROW(failing.execute(QVariant()));
}
