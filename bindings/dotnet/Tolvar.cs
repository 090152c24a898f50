// SPDX-License-Identifier: MIT
// The panel computer's digital I/O board from .NET, over the TOLVAR library: TOLVAR.dll in a
// 64-bit process, TOLVAR_32.dll in a 32-bit one, libtolvar.so.1 on Linux (Mono or .NET).
// Builds for .NET Framework 4.0 and later and for current .NET: no API newer than 4.0.
using System;
using System.Collections.ObjectModel;
using System.Runtime.InteropServices;
using System.Text;
using Microsoft.Win32.SafeHandles;

namespace Tolvar
{
    /// <summary>The library's result codes.</summary>
    public enum Result
    {
        /// <summary>Done: the board answered "OK" (and the value was read).</summary>
        Ok = 0,
        /// <summary>The board answered with an error, or its data line held no value.</summary>
        BadReply = 1,
        /// <summary>Another caller held the library's lock; nothing was sent.</summary>
        Busy = 4,
        /// <summary>The library refused the handle; nothing was sent.</summary>
        InvalidHandle = 16,
        /// <summary>An argument out of range; nothing was sent.</summary>
        InvalidArgument = 32,
        /// <summary>The board did not answer in time, the port failed, or no port is open.</summary>
        CommError = -1,
    }

    /// <summary>The signal edges a counter counts on.</summary>
    public enum CounterEdge
    {
        /// <summary>Counts each rising edge of the counter input.</summary>
        Rising,
        /// <summary>Counts each falling edge of the counter input.</summary>
        Falling,
        /// <summary>Counts both edges of the counter input.</summary>
        Both,
    }

    /// <summary>Base of every failure the board reports. ResultCode is the library's result
    /// code, or null when an open failed (see OpenException.LastError).</summary>
    public class TolvarException : Exception
    {
        /// <summary>The library's result code, or null when an open failed.</summary>
        public Result? ResultCode { get; private set; }

        /// <summary>A failure with its message and the library's result code (null for a
        /// failed open).</summary>
        public TolvarException(string message, Result? resultCode) : base(message)
        {
            ResultCode = resultCode;
        }

        internal static void Check(int result, string what)
        {
            if (result == (int)Result.Ok) return;
            string message = what + ": " + Meaning(result) + " (result " + result + ")";
            switch ((Result)result)
            {
                case Result.BadReply: throw new BadReplyException(message);
                case Result.Busy: throw new BusyException(message);
                case Result.CommError: throw new CommErrorException(message);
                case Result.InvalidArgument: throw new InvalidArgumentException(message);
                case Result.InvalidHandle: throw new InvalidHandleException(message);
                default: throw new TolvarException(message, (Result)result);
            }
        }

        static string Meaning(int result)
        {
            switch ((Result)result)
            {
                case Result.BadReply: return "the board answered with an error, or with a reply that holds no value";
                case Result.Busy: return "the library was busy with another caller and nothing was sent";
                case Result.InvalidHandle: return "the port handle is not valid";
                case Result.InvalidArgument: return "an argument was out of range";
                case Result.CommError: return "the board did not answer, or the port failed";
                default: return "an unknown result";
            }
        }
    }

    /// <summary>The board answered with an error, or its reply held no value.</summary>
    public class BadReplyException : TolvarException
    {
        /// <summary>A failure with its message and the result code Result.BadReply.</summary>
        public BadReplyException(string message) : base(message, Result.BadReply) { }
    }

    /// <summary>Another caller held the library for about 100 ms; nothing was sent.</summary>
    public class BusyException : TolvarException
    {
        /// <summary>A failure with its message and the result code Result.Busy.</summary>
        public BusyException(string message) : base(message, Result.Busy) { }
    }

    /// <summary>The board did not answer in time, the port failed or was unplugged, or no
    /// port is open in this process any more (closing any board releases what all open
    /// boards share, until the next open).</summary>
    public class CommErrorException : TolvarException
    {
        /// <summary>A failure with its message and the result code Result.CommError.</summary>
        public CommErrorException(string message) : base(message, Result.CommError) { }
    }

    /// <summary>The library refused an argument. Board checks its arguments first and throws
    /// ArgumentOutOfRangeException, so this comes only from a library that disagrees.</summary>
    public class InvalidArgumentException : TolvarException
    {
        /// <summary>A failure with its message and the result code Result.InvalidArgument.</summary>
        public InvalidArgumentException(string message) : base(message, Result.InvalidArgument) { }
    }

    /// <summary>The library refused the handle. A closed Board throws ObjectDisposedException
    /// before calling, so this comes only from a library that disagrees.</summary>
    public class InvalidHandleException : TolvarException
    {
        /// <summary>A failure with its message and the result code Result.InvalidHandle.</summary>
        public InvalidHandleException(string message) : base(message, Result.InvalidHandle) { }
    }

    /// <summary>A board could not be opened. LastError is the reason the library left:
    /// the Windows last error on Windows, errno on Linux.</summary>
    public class OpenException : TolvarException
    {
        /// <summary>The last error OpenRudo left: ERROR_FILE_NOT_FOUND (2) or
        /// ERROR_ACCESS_DENIED (5) on Windows, ENOENT (2) or EACCES (13) on Linux, or
        /// another.</summary>
        public int LastError { get; private set; }

        /// <summary>A failed open with its message and the last error the library left.</summary>
        public OpenException(string message, int lastError) : base(message, null)
        {
            LastError = lastError;
        }
    }

    /// <summary>No board of that unit was found.</summary>
    public class BoardNotFoundException : OpenException
    {
        /// <summary>A failed open with its message and the last error the library left.</summary>
        public BoardNotFoundException(string message, int lastError) : base(message, lastError) { }
    }

    /// <summary>The unit's port is open elsewhere: in another program, or in this one.</summary>
    public class PortInUseException : OpenException
    {
        /// <summary>A failed open with its message and the last error the library left.</summary>
        public PortInUseException(string message, int lastError) : base(message, lastError) { }
    }

    /// <summary>The two fields of the board's firmware version.</summary>
    public sealed class FirmwareVersion
    {
        /// <summary>The first field: the firmware's version number, such as "1.1.0".</summary>
        public string Version { get; private set; }

        /// <summary>The second field, such as the firmware's build date.</summary>
        public string Detail { get; private set; }

        /// <summary>A version made of its two fields.</summary>
        public FirmwareVersion(string version, string detail)
        {
            Version = version;
            Detail = detail;
        }

        /// <summary>The two fields as "Version (Detail)".</summary>
        public override string ToString() { return Version + " (" + Detail + ")"; }
    }

    /// <summary>An open board, made by Board.Open. Usable from several threads; a call that
    /// finds the library busy with another caller for about 100 ms throws BusyException.
    /// Dispose closes it; a board disposed while another thread is inside a call is closed
    /// when that call returns. Closing any board releases what all the process's open boards
    /// share in the library, so the others throw CommErrorException until the next Open.</summary>
    public sealed class Board : IDisposable
    {
        /// <summary>The number of inputs: Input takes 0 to InputCount - 1.</summary>
        public const int InputCount = 16;

        readonly BoardHandle handle;
        // Closed for the caller at once, even while another thread's call keeps the handle:
        // runtimes differ in when SafeHandle.IsClosed turns true.
        volatile bool closed;

        /// <summary>The unit this board was opened as, 1 or 2.</summary>
        public int Unit { get; private set; }

        /// <summary>The two counters, Counters[0] and Counters[1].</summary>
        public ReadOnlyCollection<Counter> Counters { get; private set; }

        Board(int unit, BoardHandle handle)
        {
            Unit = unit;
            this.handle = handle;
            Counters = new ReadOnlyCollection<Counter>(new[] { new Counter(this, 0), new Counter(this, 1) });
        }

        /// <summary>Opens the board of unit 1 or 2 for this process alone. Throws
        /// BoardNotFoundException when no board of that unit is there, PortInUseException when
        /// its port is open elsewhere.</summary>
        public static Board Open(int unit)
        {
            if (unit != 1 && unit != 2)
                throw new ArgumentOutOfRangeException("unit", unit, "there are units 1 and 2 only");
            BoardHandle opened = Native.OpenRudo(unit);
            int lastError = Marshal.GetLastWin32Error();
            if (opened.IsInvalid)
            {
                opened.Dispose();  // nothing to close: an invalid handle is never released
                if (lastError == Native.ErrorNotFound)
                    throw new BoardNotFoundException("unit " + unit + ": no board was found", lastError);
                if (lastError == Native.ErrorInUse)
                    throw new PortInUseException("unit " + unit + ": the board's port is in use by another " +
                                                 "program (or is already open in this one)", lastError);
                throw new OpenException("unit " + unit + ": the board could not be opened (error " +
                                        lastError + ")", lastError);
            }
            return new Board(unit, opened);
        }

        /// <summary>True once Dispose has been called.</summary>
        public bool IsClosed { get { return closed; } }

        /// <summary>Closes the board's port. Closing again does nothing.</summary>
        public void Dispose()
        {
            closed = true;
            handle.Dispose();
        }

        /// <summary>The board's unit, and whether it is closed.</summary>
        public override string ToString() { return "Tolvar.Board unit " + Unit + (IsClosed ? " closed" : ""); }

        internal void Check(int result, string what) { TolvarException.Check(result, "unit " + Unit + ", " + what); }

        // The handle for one call; a closed board throws before anything is sent. The
        // marshaller keeps the handle open for the length of the call.
        internal BoardHandle Handle
        {
            get
            {
                if (closed) throw new ObjectDisposedException(ToString());
                return handle;
            }
        }

        /// <summary>The output byte, as the board reports it; set it to change the outputs.</summary>
        public byte Dout
        {
            get
            {
                byte value;
                Check(Native.GetDout(Handle, out value), "reading the outputs");
                return value;
            }
            set { Check(Native.SetDout(Handle, value), "setting the outputs"); }
        }

        /// <summary>Sets the default of the output byte that the board keeps. The board cannot
        /// report it back, so there is nothing to read.</summary>
        public void SetDoutDefault(byte value)
        {
            Check(Native.SetDoutDefault(Handle, value), "setting the output default");
        }

        /// <summary>The sixteen inputs: bits 0 to 7 are port 0, bits 8 to 15 port 1.</summary>
        public ushort Din
        {
            get
            {
                ushort value;
                Check(Native.GetDin(Handle, out value), "reading the inputs");
                return value;
            }
        }

        /// <summary>Reads the inputs and returns the one numbered index (0 to 15).</summary>
        public bool Input(int index)
        {
            if (index < 0 || index >= InputCount)
                throw new ArgumentOutOfRangeException("index", index, "there are inputs 0 to 15");
            return ((Din >> index) & 1) != 0;
        }

        /// <summary>The board's firmware version: its two fields.</summary>
        public FirmwareVersion FirmwareVersion
        {
            get
            {
                byte[] version = Native.NewWideBuffer();
                byte[] detail = Native.NewWideBuffer();
                Check(Native.GetFwVersion(Handle, version, detail), "reading the firmware version");
                return new FirmwareVersion(Native.WideText(version), Native.WideText(detail));
            }
        }

        /// <summary>Asks the board to start its firmware upgrade. What follows is up to the
        /// board; the board stays open.</summary>
        public void RequestFirmwareUpgrade()
        {
            Check(Native.UpdateFw(Handle), "requesting the firmware upgrade");
        }
    }

    /// <summary>One of the board's two counters. Only the count can be read back; how the
    /// counter runs and counts is set, never reported.</summary>
    public sealed class Counter
    {
        readonly Board board;

        /// <summary>Which counter this is, 0 or 1.</summary>
        public int Index { get; private set; }

        internal Counter(Board board, int index)
        {
            this.board = board;
            Index = index;
        }

        /// <summary>The count (a signed 32-bit number).</summary>
        public int Value
        {
            get
            {
                int value;
                board.Check(Native.GetCounter(board.Handle, Index, out value), "reading counter " + Index);
                return value;
            }
        }

        void Act(Native.Action action, string what)
        {
            board.Check(Native.SetCounter(board.Handle, Index, (int)action), "counter " + Index + ", " + what);
        }

        /// <summary>Sets the count to 0.</summary>
        public void Reset() { Act(Native.Action.Reset, "reset"); }

        /// <summary>Starts counting, from the count it holds.</summary>
        public void Start() { Act(Native.Action.Start, "start"); }

        /// <summary>Stops counting; the count is kept.</summary>
        public void Stop() { Act(Native.Action.Stop, "stop"); }

        /// <summary>Starts counting afresh from 0.</summary>
        public void Restart() { Act(Native.Action.Restart, "restart"); }

        /// <summary>Counts on the rising, the falling or both edges. An undefined CounterEdge
        /// throws ArgumentOutOfRangeException before anything is sent.</summary>
        public void SetEdge(CounterEdge edge)
        {
            switch (edge)
            {
                case CounterEdge.Rising: Act(Native.Action.EdgeRising, "setting the edge"); break;
                case CounterEdge.Falling: Act(Native.Action.EdgeFalling, "setting the edge"); break;
                case CounterEdge.Both: Act(Native.Action.EdgeBoth, "setting the edge"); break;
                default: throw new ArgumentOutOfRangeException("edge", edge, "the edge is Rising, Falling or Both");
            }
        }

        /// <summary>Switches the counter input's debounce on or off.</summary>
        public void SetDebounce(bool enabled)
        {
            Act(enabled ? Native.Action.DebounceEnable : Native.Action.DebounceDisable, "setting the debounce");
        }
    }

    /// <summary>The port handle; releasing it calls CloseRudo exactly once.</summary>
    internal sealed class BoardHandle : SafeHandleZeroOrMinusOneIsInvalid
    {
        public BoardHandle() : base(true) { }

        protected override bool ReleaseHandle()
        {
            Native.CloseRudo(handle);
            return true;
        }
    }

    // The ten functions of whichever library this process loads. Each build is declared in a
    // class of its own, since a DllImport names its library at compile time; the choice is
    // made once, by platform and process width, and works the same on .NET Framework, Mono
    // and current .NET.
    internal static class Native
    {
        internal enum Action
        {
            Reset = 0,
            Start = 1,
            Stop = 2,
            Restart = 3,
            EdgeRising = 4,
            EdgeFalling = 5,
            EdgeBoth = 6,
            DebounceEnable = 7,
            DebounceDisable = 8,
        }

        enum Build { Windows64, Windows32, Linux }

        static readonly bool IsWindows = Environment.OSVersion.Platform != PlatformID.Unix &&
                                         Environment.OSVersion.Platform != PlatformID.MacOSX;

        static readonly Build Loaded = !IsWindows ? Build.Linux
                                       : Environment.Is64BitProcess ? Build.Windows64 : Build.Windows32;

        // OpenRudo's reasons: ERROR_FILE_NOT_FOUND and ERROR_ACCESS_DENIED on Windows, the
        // errno values ENOENT and EACCES the Linux library sets in their place.
        internal static readonly int ErrorNotFound = 2;
        internal static readonly int ErrorInUse = IsWindows ? 5 : 13;

        // Characters of each firmware version field, the terminating zero included, and the
        // size of the platform's wchar_t: UTF-16 on Windows, UTF-32 on Linux.
        const int VersionCapacity = 32;
        static readonly int WideSize = IsWindows ? 2 : 4;
        static readonly Encoding WideEncoding = IsWindows
            ? (Encoding)new UnicodeEncoding(!BitConverter.IsLittleEndian, false)
            : new UTF32Encoding(!BitConverter.IsLittleEndian, false);

        internal static byte[] NewWideBuffer() { return new byte[VersionCapacity * WideSize]; }

        // The zero-terminated text in a buffer of NewWideBuffer, never read past its end.
        internal static string WideText(byte[] buffer)
        {
            int length = 0;
            while (length + WideSize <= buffer.Length && !IsZero(buffer, length)) length += WideSize;
            return WideEncoding.GetString(buffer, 0, length);
        }

        static bool IsZero(byte[] buffer, int offset)
        {
            for (int i = 0; i < WideSize; ++i)
                if (buffer[offset + i] != 0) return false;
            return true;
        }

        internal static BoardHandle OpenRudo(int unit)
        {
            switch (Loaded)
            {
                case Build.Windows64: return Windows64.OpenRudo(unit);
                case Build.Windows32: return Windows32.OpenRudo(unit);
                default: return Linux.OpenRudo(unit);
            }
        }

        internal static void CloseRudo(IntPtr handle)
        {
            switch (Loaded)
            {
                case Build.Windows64: Windows64.CloseRudo(handle); break;
                case Build.Windows32: Windows32.CloseRudo(handle); break;
                default: Linux.CloseRudo(handle); break;
            }
        }

        internal static int SetDout(BoardHandle handle, byte value)
        {
            switch (Loaded)
            {
                case Build.Windows64: return Windows64.SetDout(handle, value);
                case Build.Windows32: return Windows32.SetDout(handle, value);
                default: return Linux.SetDout(handle, value);
            }
        }

        internal static int SetDoutDefault(BoardHandle handle, byte value)
        {
            switch (Loaded)
            {
                case Build.Windows64: return Windows64.SetDoutDefault(handle, value);
                case Build.Windows32: return Windows32.SetDoutDefault(handle, value);
                default: return Linux.SetDoutDefault(handle, value);
            }
        }

        internal static int GetDout(BoardHandle handle, out byte value)
        {
            switch (Loaded)
            {
                case Build.Windows64: return Windows64.GetDout(handle, out value);
                case Build.Windows32: return Windows32.GetDout(handle, out value);
                default: return Linux.GetDout(handle, out value);
            }
        }

        internal static int GetDin(BoardHandle handle, out ushort inputs)
        {
            switch (Loaded)
            {
                case Build.Windows64: return Windows64.GetDin(handle, out inputs);
                case Build.Windows32: return Windows32.GetDin(handle, out inputs);
                default: return Linux.GetDin(handle, out inputs);
            }
        }

        internal static int GetCounter(BoardHandle handle, int counter, out int value)
        {
            switch (Loaded)
            {
                case Build.Windows64: return Windows64.GetCounter(handle, counter, out value);
                case Build.Windows32: return Windows32.GetCounter(handle, counter, out value);
                default: return Linux.GetCounter(handle, counter, out value);
            }
        }

        internal static int SetCounter(BoardHandle handle, int counter, int action)
        {
            switch (Loaded)
            {
                case Build.Windows64: return Windows64.SetCounter(handle, counter, action);
                case Build.Windows32: return Windows32.SetCounter(handle, counter, action);
                default: return Linux.SetCounter(handle, counter, action);
            }
        }

        internal static int GetFwVersion(BoardHandle handle, byte[] version, byte[] detail)
        {
            switch (Loaded)
            {
                case Build.Windows64: return Windows64.GetFwVersion(handle, version, detail);
                case Build.Windows32: return Windows32.GetFwVersion(handle, version, detail);
                default: return Linux.GetFwVersion(handle, version, detail);
            }
        }

        internal static int UpdateFw(BoardHandle handle)
        {
            switch (Loaded)
            {
                case Build.Windows64: return Windows64.UpdateFw(handle);
                case Build.Windows32: return Windows32.UpdateFw(handle);
                default: return Linux.UpdateFw(handle);
            }
        }

        static class Windows64
        {
            const string Library = "TOLVAR.dll";
            const CallingConvention Call = CallingConvention.Cdecl;

            [DllImport(Library, CallingConvention = Call, SetLastError = true)]
            internal static extern BoardHandle OpenRudo(int unit);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern void CloseRudo(IntPtr handle);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int SetDout(BoardHandle handle, byte value);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int SetDoutDefault(BoardHandle handle, byte value);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int GetDout(BoardHandle handle, out byte value);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int GetDin(BoardHandle handle, out ushort inputs);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int GetCounter(BoardHandle handle, int counter, out int value);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int SetCounter(BoardHandle handle, int counter, int action);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int GetFwVersion(BoardHandle handle, [Out] byte[] version, [Out] byte[] detail);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int UpdateFw(BoardHandle handle);
        }

        static class Windows32
        {
            const string Library = "TOLVAR_32.dll";
            const CallingConvention Call = CallingConvention.Cdecl;

            [DllImport(Library, CallingConvention = Call, SetLastError = true)]
            internal static extern BoardHandle OpenRudo(int unit);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern void CloseRudo(IntPtr handle);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int SetDout(BoardHandle handle, byte value);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int SetDoutDefault(BoardHandle handle, byte value);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int GetDout(BoardHandle handle, out byte value);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int GetDin(BoardHandle handle, out ushort inputs);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int GetCounter(BoardHandle handle, int counter, out int value);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int SetCounter(BoardHandle handle, int counter, int action);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int GetFwVersion(BoardHandle handle, [Out] byte[] version, [Out] byte[] detail);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int UpdateFw(BoardHandle handle);
        }

        // The run-time name of the Linux library: found on the loader's path or beside the
        // application, without the development link libtolvar.so.
        static class Linux
        {
            const string Library = "libtolvar.so.1";
            const CallingConvention Call = CallingConvention.Cdecl;

            [DllImport(Library, CallingConvention = Call, SetLastError = true)]
            internal static extern BoardHandle OpenRudo(int unit);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern void CloseRudo(IntPtr handle);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int SetDout(BoardHandle handle, byte value);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int SetDoutDefault(BoardHandle handle, byte value);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int GetDout(BoardHandle handle, out byte value);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int GetDin(BoardHandle handle, out ushort inputs);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int GetCounter(BoardHandle handle, int counter, out int value);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int SetCounter(BoardHandle handle, int counter, int action);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int GetFwVersion(BoardHandle handle, [Out] byte[] version, [Out] byte[] detail);
            [DllImport(Library, CallingConvention = Call)]
            internal static extern int UpdateFw(BoardHandle handle);
        }
    }
}
