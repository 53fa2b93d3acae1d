// The data-channel benchmark's baseline stack: Pion's two peers in one process on loopback, host
// candidates only, one reliable ordered channel. rtc_bench drives it line by line on stdin and
// reads one line of figures per command on stdout:
//
//	bulk <size> <window ms>  ->  <sent> <received> <bytes> <seconds> <cpu seconds>
//	ping <count> <size>      ->  <p50 us> <p99 us> <answered> <context switches> <cpu seconds>
//	quit
//
// CPU and context switches are the whole process's (both peers), from getrusage.
package main

import (
	"bufio"
	"fmt"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/pion/ice/v2"
	"github.com/pion/webrtc/v3"
)

// The sender's marks, as rtc_bench's own.
const (
	highMark = 1024 * 1024
	lowMark  = 256 * 1024
)

func die(format string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, "pion_bench: "+format+"\n", a...)
	os.Exit(1)
}

func usage() (cpu float64, switches int64) {
	var u syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &u); err != nil {
		die("getrusage: %v", err)
	}
	cpu = float64(u.Utime.Sec+u.Stime.Sec) + float64(u.Utime.Usec+u.Stime.Usec)/1e6
	return cpu, u.Nvcsw + u.Nivcsw
}

func newPeer() *webrtc.PeerConnection {
	var s webrtc.SettingEngine
	s.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	s.SetInterfaceFilter(func(name string) bool { return name == "lo" })
	s.SetIncludeLoopbackCandidate(true)
	s.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	pc, err := webrtc.NewAPI(webrtc.WithSettingEngine(s)).NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		die("peer connection: %v", err)
	}
	return pc
}

// Sets the local description and waits for the end of gathering (no trickling).
func describe(pc *webrtc.PeerConnection, d webrtc.SessionDescription) webrtc.SessionDescription {
	done := webrtc.GatheringCompletePromise(pc)
	if err := pc.SetLocalDescription(d); err != nil {
		die("local description: %v", err)
	}
	select {
	case <-done:
	case <-time.After(10 * time.Second):
		die("gathering did not end")
	}
	return *pc.LocalDescription()
}

type link struct {
	a, b   *webrtc.PeerConnection
	ca, cb *webrtc.DataChannel
	low    chan struct{}

	// What the receiving end does with a message: count it, or echo it.
	echo    atomic.Bool
	rxMsgs  atomic.Uint64
	rxBytes atomic.Uint64
	back    chan struct{}
}

func connect() *link {
	l := &link{a: newPeer(), b: newPeer(), low: make(chan struct{}, 1), back: make(chan struct{}, 16)}
	incoming := make(chan *webrtc.DataChannel, 1)
	l.b.OnDataChannel(func(c *webrtc.DataChannel) { incoming <- c })
	ca, err := l.a.CreateDataChannel("bench", nil)
	if err != nil {
		die("create channel: %v", err)
	}
	l.ca = ca
	opened := make(chan struct{})
	ca.OnOpen(func() { close(opened) })
	ca.SetBufferedAmountLowThreshold(lowMark)
	ca.OnBufferedAmountLow(func() {
		select {
		case l.low <- struct{}{}:
		default:
		}
	})
	ca.OnMessage(func(webrtc.DataChannelMessage) { l.back <- struct{}{} })
	offer, err := l.a.CreateOffer(nil)
	if err != nil {
		die("offer: %v", err)
	}
	if err := l.b.SetRemoteDescription(describe(l.a, offer)); err != nil {
		die("remote offer: %v", err)
	}
	answer, err := l.b.CreateAnswer(nil)
	if err != nil {
		die("answer: %v", err)
	}
	if err := l.a.SetRemoteDescription(describe(l.b, answer)); err != nil {
		die("remote answer: %v", err)
	}
	select {
	case <-opened:
	case <-time.After(10 * time.Second):
		die("channel did not open")
	}
	select {
	case l.cb = <-incoming:
	case <-time.After(10 * time.Second):
		die("no incoming channel")
	}
	l.cb.OnMessage(func(m webrtc.DataChannelMessage) {
		if l.echo.Load() {
			_ = l.cb.Send(m.Data)
			return
		}
		l.rxBytes.Add(uint64(len(m.Data)))
		l.rxMsgs.Add(1)
	})
	return l
}

func (l *link) bulk(size int, window time.Duration) string {
	l.echo.Store(false)
	l.rxMsgs.Store(0)
	l.rxBytes.Store(0)
	block := make([]byte, size)
	for i := range block {
		block[i] = 0x5a
	}
	cpu0, _ := usage()
	t0 := time.Now()
	var sent uint64
	for time.Since(t0) < window {
		if l.ca.BufferedAmount() > highMark {
			select {
			case <-l.low:
			case <-time.After(time.Second):
			}
			continue
		}
		if err := l.ca.Send(block); err != nil {
			die("send: %v", err)
		}
		sent++
	}
	// Everything sent must arrive.
	until := time.Now().Add(30 * time.Second)
	for l.rxMsgs.Load() < sent && time.Now().Before(until) {
		time.Sleep(time.Millisecond)
	}
	secs := time.Since(t0).Seconds()
	cpu1, _ := usage()
	return fmt.Sprintf("%d %d %d %.6f %.6f", sent, l.rxMsgs.Load(), l.rxBytes.Load(), secs, cpu1-cpu0)
}

func (l *link) ping(count, size int) string {
	l.echo.Store(true)
	ping := make([]byte, size)
	for i := range ping {
		ping[i] = 1
	}
	us := make([]float64, 0, count)
	cpu0, sw0 := usage()
	answered := 0
	for i := 0; i < count; i++ {
		t := time.Now()
		if err := l.ca.Send(ping); err != nil {
			die("ping: %v", err)
		}
		select {
		case <-l.back:
		case <-time.After(5 * time.Second):
			die("ping %d: no answer", i)
		}
		answered++
		us = append(us, float64(time.Since(t).Nanoseconds())/1e3)
	}
	cpu1, sw1 := usage()
	l.echo.Store(false)
	sort.Float64s(us)
	at := func(q float64) float64 { return us[int(q*float64(len(us)-1))] }
	return fmt.Sprintf("%.1f %.1f %d %d %.6f", at(0.5), at(0.99), answered, sw1-sw0, cpu1-cpu0)
}

func main() {
	l := connect()
	out := bufio.NewWriter(os.Stdout)
	var mu sync.Mutex
	reply := func(s string) {
		mu.Lock()
		defer mu.Unlock()
		fmt.Fprintln(out, s)
		out.Flush()
	}
	reply("ready")
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		f := strings.Fields(in.Text())
		if len(f) == 0 {
			continue
		}
		arg := func(i int) int {
			if i >= len(f) {
				die("%s: missing argument", f[0])
			}
			n, err := strconv.Atoi(f[i])
			if err != nil {
				die("%s: %v", f[0], err)
			}
			return n
		}
		switch f[0] {
		case "bulk":
			reply(l.bulk(arg(1), time.Duration(arg(2))*time.Millisecond))
		case "ping":
			reply(l.ping(arg(1), arg(2)))
		case "quit":
			_ = l.a.Close()
			_ = l.b.Close()
			return
		default:
			die("unknown command %q", f[0])
		}
	}
}
