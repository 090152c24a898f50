// SPDX-License-Identifier: MIT
// The C# wrapper against tolvar-boardsim. One case per run: "TolvarTests.exe --list" names
// the cases, "TolvarTests.exe CASE" runs one against the simulator that TOLVAR_CONTROL (its
// control socket) and TOLVAR_BOARDSIM (the program) name; test_dotnet.py starts a fresh
// simulator for each.
using System;
using System.Diagnostics;
using System.Reflection;
using System.Threading;
using Tolvar;

static class Check
{
    public static void Equal<T>(T expected, T actual, string what)
    {
        if (!Equals(expected, actual))
            throw new Exception(what + ": expected " + expected + ", got " + actual);
    }

    public static void Contains(string part, string text)
    {
        if (!text.Contains(part)) throw new Exception("'" + part + "' not in '" + text + "'");
    }

    public static T Throws<T>(Action action, string what) where T : Exception
    {
        try
        {
            action();
        }
        catch (T expected)
        {
            return expected;
        }
        catch (Exception other)
        {
            throw new Exception(what + ": expected " + typeof(T).Name + ", got " + other.GetType().Name +
                                ": " + other.Message);
        }
        throw new Exception(what + ": expected " + typeof(T).Name + ", nothing was thrown");
    }
}

static class Simulator
{
    const int TimeoutMs = 30000;

    // Sends one control line to the simulator; its answer.
    public static string Send(params string[] words)
    {
        var start = new ProcessStartInfo(Environment.GetEnvironmentVariable("TOLVAR_BOARDSIM"),
                                         "send " + Environment.GetEnvironmentVariable("TOLVAR_CONTROL") + " " +
                                         string.Join(" ", words));
        start.UseShellExecute = false;
        start.RedirectStandardOutput = true;
        using (Process send = Process.Start(start))
        {
            string answer = send.StandardOutput.ReadToEnd().Trim();
            if (!send.WaitForExit(TimeoutMs) || send.ExitCode != 0)
                throw new Exception("control " + string.Join(" ", words) + ": " + answer);
            return answer;
        }
    }

    public static string Status(int unit) { return Send("status", unit.ToString()); }
}

static class Cases
{
    const int WaitMs = 30000;  // the bound of every wait on another thread

    // What a board offers, each operation once.
    static readonly string[] OperationNames = {
        "Dout", "set Dout", "SetDoutDefault", "Din", "Input", "counter Value", "counter Reset",
        "counter Start", "counter Stop", "counter Restart", "counter SetEdge", "counter SetDebounce",
        "FirmwareVersion", "RequestFirmwareUpgrade",
    };

    static void Operation(Board board, int index)
    {
        object ignored = null;
        switch (index)
        {
            case 0: ignored = board.Dout; break;
            case 1: board.Dout = 1; break;
            case 2: board.SetDoutDefault(1); break;
            case 3: ignored = board.Din; break;
            case 4: ignored = board.Input(0); break;
            case 5: ignored = board.Counters[1].Value; break;
            case 6: board.Counters[0].Reset(); break;
            case 7: board.Counters[0].Start(); break;
            case 8: board.Counters[0].Stop(); break;
            case 9: board.Counters[0].Restart(); break;
            case 10: board.Counters[0].SetEdge(CounterEdge.Both); break;
            case 11: board.Counters[0].SetDebounce(true); break;
            case 12: ignored = board.FirmwareVersion; break;
            case 13: board.RequestFirmwareUpgrade(); break;
        }
        GC.KeepAlive(ignored);
    }

    public static void OutputsRoundTrip()
    {
        using (Board board = Board.Open(1))
        {
            foreach (var value in new[] { new { Byte = (byte)0x00, Shown = "0x00" },
                                          new { Byte = (byte)0xA5, Shown = "0xA5" },
                                          new { Byte = (byte)0xFF, Shown = "0xFF" } })
            {
                board.Dout = value.Byte;
                Check.Equal(value.Byte, board.Dout, "outputs");
                Check.Contains("outputs " + value.Shown, Simulator.Status(1));
                board.SetDoutDefault(value.Byte);
                Check.Contains("default " + value.Shown, Simulator.Status(1));
            }
        }
    }

    public static void InputsAsANumberAndOneByOne()
    {
        using (Board board = Board.Open(1))
        {
            foreach (int inputs in new[] { 0x0000, 0xFFFF, 0x8001, 0xBEEF })
            {
                Simulator.Send("inputs", "1", inputs.ToString());
                Check.Equal((ushort)inputs, board.Din, "inputs");
                for (int i = 0; i < Board.InputCount; ++i)
                    Check.Equal(((inputs >> i) & 1) != 0, board.Input(i), "input " + i + " of " + inputs);
            }
            foreach (int index in new[] { -1, 16 })
                Check.Throws<ArgumentOutOfRangeException>(() => board.Input(index), "input " + index);
        }
    }

    public static void CounterActions()
    {
        using (Board board = Board.Open(1))
        {
            Counter counter = board.Counters[1];
            counter.Reset();
            counter.Start();
            Simulator.Send("pulse", "1", "1", "3");
            Check.Equal(3, counter.Value, "count");
            counter.SetEdge(CounterEdge.Both);
            Simulator.Send("pulse", "1", "1");
            Check.Equal(5, counter.Value, "count on both edges");
            counter.Stop();
            counter.SetDebounce(true);
            Check.Contains("counter1 5 stopped both debounce-on", Simulator.Status(1));
            counter.Restart();
            Check.Contains("counter1 0 running both", Simulator.Status(1));
            board.Counters[0].SetEdge(CounterEdge.Falling);
            board.Counters[0].SetDebounce(false);
            Check.Contains("counter0 0 stopped falling debounce-off", Simulator.Status(1));
            Check.Throws<ArgumentOutOfRangeException>(() => board.Counters[0].SetEdge((CounterEdge)7), "edge 7");
            board.Counters[0].SetEdge(CounterEdge.Rising);
            Check.Contains("counter0 0 stopped rising", Simulator.Status(1));
            Check.Equal(2, board.Counters.Count, "counters");
        }
    }

    public static void CountsAtTheLimits()
    {
        using (Board board = Board.Open(1))
        {
            Counter counter = board.Counters[0];
            counter.Start();
            Simulator.Send("count", "1", "0", "2147483647");
            Check.Equal(int.MaxValue, counter.Value, "largest count");
            Simulator.Send("pulse", "1", "0");
            Check.Equal(int.MinValue, counter.Value, "count wrapped by the board");
        }
    }

    public static void Firmware()
    {
        using (Board board = Board.Open(1))
        {
            FirmwareVersion firmware = board.FirmwareVersion;
            Check.Equal("1.1.0", firmware.Version, "version");
            Check.Equal("2026-12-18", firmware.Detail, "detail");
            Check.Contains("upgrade no", Simulator.Status(1));
            board.RequestFirmwareUpgrade();
            Check.Contains("upgrade requested", Simulator.Status(1));
            Check.Equal((byte)0, board.Dout, "outputs after the upgrade request");
        }
    }

    static void EveryOperationFails<T>(Result result, params string[] control) where T : TolvarException
    {
        using (Board board = Board.Open(1))
        {
            Simulator.Send(control);
            for (int i = 0; i < OperationNames.Length; ++i)
            {
                T error = Check.Throws<T>(() => Operation(board, i), OperationNames[i]);
                Check.Equal(result, error.ResultCode, OperationNames[i]);
                Check.Contains("unit 1, ", error.Message);
            }
        }
    }

    public static void EveryOperationReportsABoardAnsweringWithAnError()
    {
        EveryOperationFails<BadReplyException>(Result.BadReply, "answer", "1", "error");
    }

    public static void EveryOperationReportsASilentBoard()
    {
        EveryOperationFails<CommErrorException>(Result.CommError, "answer", "1", "silent");
    }

    public static void EveryOperationReportsAnUnpluggedBoard()
    {
        EveryOperationFails<CommErrorException>(Result.CommError, "unplug", "1");
    }

    public static void AUnitOpenTwiceIsRefusedAsInUse()
    {
        using (Board first = Board.Open(1))
        {
            PortInUseException error = Check.Throws<PortInUseException>(() => Board.Open(1), "second open");
            Check.Equal(13, error.LastError, "errno");  // EACCES
            Check.Equal(null, error.ResultCode, "result code of an open");
            first.Dout = 7;
            Check.Equal((byte)7, first.Dout, "the first board after the refused open");
            using (Board other = Board.Open(2))
                Check.Equal((byte)0, other.Dout, "unit 2");
        }
    }

    public static void AUnitWithoutABoardIsNotFound()
    {
        Simulator.Send("unplug", "2");
        BoardNotFoundException error = Check.Throws<BoardNotFoundException>(() => Board.Open(2), "open");
        Check.Equal(2, error.LastError, "errno");  // ENOENT
        Check.Equal("unit 2: no board was found", error.Message, "message");
        Simulator.Send("plug", "2");
        using (Board board = Board.Open(2))
            Check.Equal("1.1.0", board.FirmwareVersion.Version, "version after plugging");
    }

    public static void UnitsOtherThan1And2AreRefused()
    {
        foreach (int unit in new[] { 0, 3, -1 })
            Check.Throws<ArgumentOutOfRangeException>(() => Board.Open(unit), "unit " + unit);
    }

    public static void AClosedBoardRefusesEveryOperation()
    {
        Board board = Board.Open(1);
        Check.Equal(false, board.IsClosed, "open");
        board.Dispose();
        board.Dispose();  // closing again is harmless
        Check.Equal(true, board.IsClosed, "closed");
        for (int i = 0; i < OperationNames.Length; ++i)
            Check.Throws<ObjectDisposedException>(() => Operation(board, i), OperationNames[i]);
        using (Board again = Board.Open(1))  // and its port was given back
            Check.Equal((byte)0, again.Dout, "reopened");
    }

    // Runs an operation of unit 1 on a thread of its own while the board is silent, so the
    // library is held for the whole wait; returns unit 2's BusyException once it has found
    // the library busy, and the thread, still in its call.
    static BusyException HoldTheLibrary(Board slow, Board other, Action<Exception> outcome,
                                        out Thread holder)
    {
        for (int attempt = 0; attempt < 5; ++attempt)  // the slow call may lose the lock to unit 2
        {
            var done = new ManualResetEvent(false);
            holder = new Thread(() => {
                try
                {
                    GC.KeepAlive(slow.Din);
                    outcome(null);
                }
                catch (Exception error)
                {
                    outcome(error);
                }
                finally
                {
                    done.Set();
                }
            });
            holder.Start();
            while (!done.WaitOne(5))
            {
                try
                {
                    GC.KeepAlive(other.Dout);
                }
                catch (BusyException busy)
                {
                    return busy;
                }
            }
            if (!holder.Join(WaitMs)) throw new Exception("the slow call did not end");
        }
        throw new Exception("unit 2 never found the library busy");
    }

    public static void ACallThatFindsTheLibraryBusyThrowsBusy()
    {
        Simulator.Send("answer", "1", "silent");
        using (Board slow = Board.Open(1))
        using (Board other = Board.Open(2))
        {
            Thread holder;
            BusyException busy = HoldTheLibrary(slow, other, error => { }, out holder);
            Check.Equal(Result.Busy, busy.ResultCode, "result code");
            Check.Contains("unit 2, reading the outputs", busy.Message);
            if (!holder.Join(WaitMs)) throw new Exception("the slow call did not end");
            Check.Equal((byte)0, other.Dout, "unit 2 once the library is free");
        }
    }

    public static void DisposingDuringACallClosesWhenTheCallReturns()
    {
        // The library gives up a close it cannot get its lock for, which would keep the port.
        Simulator.Send("answer", "1", "silent");
        Board slow = Board.Open(1);
        Exception outcome = null;
        using (Board other = Board.Open(2))
        {
            Thread holder;
            HoldTheLibrary(slow, other, error => outcome = error, out holder);
            slow.Dispose();
            Check.Equal(true, slow.IsClosed, "closed at once");
            Check.Throws<ObjectDisposedException>(() => GC.KeepAlive(slow.Dout), "the closed board");
            if (!holder.Join(WaitMs)) throw new Exception("the slow call did not end");
        }
        Check.Equal(typeof(CommErrorException), outcome == null ? null : outcome.GetType(), "the slow call");
        Simulator.Send("answer", "1", "normal");
        using (Board again = Board.Open(1))
            Check.Equal((byte)0, again.Dout, "reopened");
    }
}

static class Program
{
    static int Main(string[] args)
    {
        MethodInfo[] cases = typeof(Cases).GetMethods(BindingFlags.Public | BindingFlags.Static);
        if (args.Length == 1 && args[0] == "--list")
        {
            foreach (MethodInfo method in cases) Console.WriteLine(method.Name);
            return 0;
        }
        if (args.Length != 1)
        {
            Console.Error.WriteLine("usage: TolvarTests.exe --list | CASE");
            return 2;
        }
        MethodInfo chosen = typeof(Cases).GetMethod(args[0], BindingFlags.Public | BindingFlags.Static);
        if (chosen == null)
        {
            Console.Error.WriteLine("no case " + args[0]);
            return 2;
        }
        try
        {
            chosen.Invoke(null, null);
        }
        catch (TargetInvocationException failed)
        {
            Console.Error.WriteLine(args[0] + " failed: " + failed.InnerException);
            return 1;
        }
        Console.WriteLine(args[0] + " passed");
        return 0;
    }
}
