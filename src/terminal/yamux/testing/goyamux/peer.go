// The interoperability peer for the multiplexer tests: dials the address it is given and runs
// one scripted role over the Go yamux library. Exit status 0 means the role's checks held.
package main

import (
	"bytes"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func config() *yamux.Config {
	c := yamux.DefaultConfig()
	c.LogOutput = io.Discard
	c.MaxStreamWindowSize = 1 << 20
	c.AcceptBacklog = 64
	c.EnableKeepAlive = false
	return c
}

func die(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func pattern(stream, size int) []byte {
	b := make([]byte, size)
	for i := range b {
		b[i] = byte(i*7 + stream*13 + i/251)
	}
	return b
}

func waitClosed(s *yamux.Session) {
	select {
	case <-s.CloseChan():
	case <-time.After(10 * time.Second):
		die("session still open")
	}
}

func main() {
	if len(os.Args) < 3 {
		die("usage: peer MODE ADDR [N SIZE]")
	}
	mode, addr := os.Args[1], os.Args[2]
	arg := func(i int) int {
		v, err := strconv.Atoi(os.Args[i])
		if err != nil {
			die("bad argument %q", os.Args[i])
		}
		return v
	}
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		die("dial: %v", err)
	}
	switch mode {
	case "echo-server":
		// Echoes every stream until the other side ends the session.
		s, err := yamux.Server(conn, config())
		if err != nil {
			die("server: %v", err)
		}
		for {
			st, err := s.AcceptStream()
			if err != nil {
				return
			}
			go func(st *yamux.Stream) {
				io.Copy(st, st)
				st.Close()
			}(st)
		}
	case "echo-client":
		// Opens N streams at once, sends SIZE bytes on each, checks the echo, half-closes, and
		// ends the session once the other side has ended every stream too.
		n, size := arg(3), arg(4)
		s, err := yamux.Client(conn, config())
		if err != nil {
			die("client: %v", err)
		}
		var wg sync.WaitGroup
		errs := make(chan error, 2*n)
		for k := 0; k < n; k++ {
			wg.Add(1)
			go func(k int) {
				defer wg.Done()
				st, err := s.OpenStream()
				if err != nil {
					errs <- err
					return
				}
				want := pattern(k, size)
				go func() {
					if _, err := st.Write(want); err != nil {
						errs <- fmt.Errorf("stream %d: write: %v", k, err)
					}
				}()
				got := make([]byte, size)
				if _, err := io.ReadFull(st, got); err != nil {
					errs <- fmt.Errorf("stream %d: read: %v", k, err)
					return
				}
				if !bytes.Equal(got, want) {
					errs <- fmt.Errorf("stream %d: other bytes back", k)
				}
				st.Close()
				if n, err := st.Read(got[:1]); n != 0 || err != io.EOF {
					errs <- fmt.Errorf("stream %d: data after the echo", k)
				}
			}(k)
		}
		wg.Wait()
		close(errs)
		failed := false
		for err := range errs {
			fmt.Fprintln(os.Stderr, err)
			failed = true
		}
		if failed {
			os.Exit(1)
		}
		// The library's read gives EOF as soon as its own side is closed, and a stream leaves the
		// session only once the other side's end of data has come too. Closing before that would
		// reset the connection under the other side's unread frames, our end of data among them.
		deadline := time.Now().Add(20 * time.Second)
		for s.NumStreams() > 0 {
			if time.Now().After(deadline) {
				die("%d streams without the other side's end of data", s.NumStreams())
			}
			time.Sleep(5 * time.Millisecond)
		}
		s.Close()
	case "ping":
		// Pings, then waits for the other side to end the session.
		s, err := yamux.Client(conn, config())
		if err != nil {
			die("client: %v", err)
		}
		if _, err := s.Ping(); err != nil {
			die("ping: %v", err)
		}
		fmt.Println("pinged")
		waitClosed(s)
	case "go-away":
		// Waits for the other side's go-away and close, then checks that no stream opens.
		s, err := yamux.Server(conn, config())
		if err != nil {
			die("server: %v", err)
		}
		waitClosed(s)
		if _, err := s.OpenStream(); err == nil {
			die("a stream opened after the go-away")
		}
	case "close":
		// Ends the session itself once it has one stream from the other side.
		s, err := yamux.Server(conn, config())
		if err != nil {
			die("server: %v", err)
		}
		if _, err := s.AcceptStream(); err != nil {
			die("accept: %v", err)
		}
		s.Close()
	case "backlog":
		// Opens N streams that the other side never accepts and counts those reset.
		n := arg(3)
		s, err := yamux.Client(conn, config())
		if err != nil {
			die("client: %v", err)
		}
		streams := make([]*yamux.Stream, n)
		for k := range streams {
			if streams[k], err = s.OpenStream(); err != nil {
				die("open %d: %v", k, err)
			}
		}
		reset := []int{}
		var mu sync.Mutex
		var wg sync.WaitGroup
		deadline := time.Now().Add(300 * time.Millisecond)
		for k, st := range streams {
			wg.Add(1)
			go func(k int, st *yamux.Stream) {
				defer wg.Done()
				st.SetReadDeadline(deadline)
				if _, err := st.Read(make([]byte, 1)); err != nil && err != yamux.ErrTimeout {
					mu.Lock()
					reset = append(reset, k+1)
					mu.Unlock()
				}
			}(k, st)
		}
		wg.Wait()
		fmt.Println("reset", reset)
	default:
		die("unknown mode %s", mode)
	}
}
