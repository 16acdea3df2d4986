/*
 * Holds two texts for tests that talk to the ONVIF services with the Python library zeep: a
 * reduced service description and the opening lines of a client script. They belong together. The
 * script takes the description's path as its first argument, builds its clients from it, and names
 * the two bindings that the description defines. Renaming a binding or changing the target
 * namespace in one text therefore requires the same change in the other.
 */
#include "onvif_wsdl.h"

// An operation appears in four places that must agree: request and response elements, two
// messages, the port type and the binding. The document has one target namespace, so the Media
// messages, port type and binding carry the device prefix tds, while the Media body elements and
// SOAP actions use the media namespace. No service section exists, so a client must supply the
// address itself. The lax xs:any entries accept elements not listed here, for example whatever
// follows Name in a Profile; types without one, such as MediaUri, describe their full content.
const char* const k_onvif_test_wsdl = R"(<?xml version="1.0" encoding="UTF-8"?>
<wsdl:definitions xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap12="http://schemas.xmlsoap.org/wsdl/soap12/"
    xmlns:xs="http://www.w3.org/2001/XMLSchema"
    xmlns:tt="http://www.onvif.org/ver10/schema"
    xmlns:tds="http://www.onvif.org/ver10/device/wsdl"
    xmlns:trt="http://www.onvif.org/ver10/media/wsdl"
    targetNamespace="http://www.onvif.org/ver10/device/wsdl">
  <wsdl:types>
    <xs:schema targetNamespace="http://www.onvif.org/ver10/schema" elementFormDefault="qualified">
      <xs:complexType name="Service">
        <xs:sequence>
          <xs:element name="XAddr" type="xs:anyURI"/>
          <xs:any processContents="lax" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="Capabilities">
        <xs:sequence>
          <xs:element name="Device" type="tt:Service"/>
          <xs:element name="Media" type="tt:Service"/>
          <xs:any processContents="lax" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="Profile">
        <xs:sequence>
          <xs:element name="Name" type="xs:string"/>
          <xs:any processContents="lax" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence>
        <xs:attribute name="token" type="xs:string" use="required"/>
        <xs:attribute name="fixed" type="xs:boolean"/>
      </xs:complexType>
      <xs:complexType name="Transport">
        <xs:sequence><xs:element name="Protocol" type="xs:string"/></xs:sequence>
      </xs:complexType>
      <xs:complexType name="StreamSetup">
        <xs:sequence>
          <xs:element name="Stream" type="xs:string"/>
          <xs:element name="Transport" type="tt:Transport"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="MediaUri">
        <xs:sequence>
          <xs:element name="Uri" type="xs:anyURI"/>
          <xs:element name="InvalidAfterConnect" type="xs:boolean"/>
          <xs:element name="InvalidAfterReboot" type="xs:boolean"/>
          <xs:element name="Timeout" type="xs:duration"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="Time">
        <xs:sequence>
          <xs:element name="Hour" type="xs:int"/>
          <xs:element name="Minute" type="xs:int"/>
          <xs:element name="Second" type="xs:int"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="Date">
        <xs:sequence>
          <xs:element name="Year" type="xs:int"/>
          <xs:element name="Month" type="xs:int"/>
          <xs:element name="Day" type="xs:int"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="DateTime">
        <xs:sequence>
          <xs:element name="Time" type="tt:Time"/>
          <xs:element name="Date" type="tt:Date"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="SystemDateTime">
        <xs:sequence>
          <xs:element name="DateTimeType" type="xs:string"/>
          <xs:element name="DaylightSavings" type="xs:boolean"/>
          <xs:element name="UTCDateTime" type="tt:DateTime" minOccurs="0"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="Vector">
        <xs:attribute name="x" type="xs:float"/>
        <xs:attribute name="y" type="xs:float"/>
      </xs:complexType>
      <xs:complexType name="OSDPosConfiguration">
        <xs:sequence>
          <xs:element name="Type" type="xs:string"/>
          <xs:element name="Pos" type="tt:Vector" minOccurs="0"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="OSDTextConfiguration">
        <xs:sequence>
          <xs:element name="Type" type="xs:string"/>
          <xs:element name="FontSize" type="xs:int" minOccurs="0"/>
          <xs:element name="PlainText" type="xs:string" minOccurs="0"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="HostnameInformation">
        <xs:sequence>
          <xs:element name="FromDHCP" type="xs:boolean"/>
          <xs:element name="Name" type="xs:token" minOccurs="0"/>
          <xs:any processContents="lax" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="Scope">
        <xs:sequence>
          <xs:element name="ScopeDef" type="xs:string"/>
          <xs:element name="ScopeItem" type="xs:anyURI"/>
        </xs:sequence>
      </xs:complexType>
      <xs:complexType name="OSDConfiguration">
        <xs:sequence>
          <xs:element name="VideoSourceConfigurationToken" type="xs:string"/>
          <xs:element name="Type" type="xs:string"/>
          <xs:element name="Position" type="tt:OSDPosConfiguration"/>
          <xs:element name="TextString" type="tt:OSDTextConfiguration" minOccurs="0"/>
        </xs:sequence>
        <xs:attribute name="token" type="xs:string" use="required"/>
      </xs:complexType>
    </xs:schema>
    <xs:schema targetNamespace="http://www.onvif.org/ver10/device/wsdl" elementFormDefault="qualified">
      <xs:import namespace="http://www.onvif.org/ver10/schema"/>
      <xs:element name="GetSystemDateAndTime"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
      <xs:element name="GetSystemDateAndTimeResponse">
        <xs:complexType><xs:sequence>
          <xs:element name="SystemDateAndTime" type="tt:SystemDateTime"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="SetSystemDateAndTime">
        <xs:complexType><xs:sequence>
          <xs:element name="DateTimeType" type="xs:string"/>
          <xs:element name="DaylightSavings" type="xs:boolean"/>
          <xs:element name="UTCDateTime" type="tt:DateTime" minOccurs="0"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="SetSystemDateAndTimeResponse"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
      <xs:element name="GetDeviceInformation"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
      <xs:element name="GetDeviceInformationResponse">
        <xs:complexType><xs:sequence>
          <xs:element name="Manufacturer" type="xs:string"/>
          <xs:element name="Model" type="xs:string"/>
          <xs:element name="FirmwareVersion" type="xs:string"/>
          <xs:element name="SerialNumber" type="xs:string"/>
          <xs:element name="HardwareId" type="xs:string"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="GetCapabilities">
        <xs:complexType><xs:sequence>
          <xs:element name="Category" type="xs:string" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="GetCapabilitiesResponse">
        <xs:complexType><xs:sequence>
          <xs:element name="Capabilities" type="tt:Capabilities"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="SetHostname">
        <xs:complexType><xs:sequence><xs:element name="Name" type="xs:string"/></xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="SetHostnameResponse"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
      <xs:element name="GetHostname"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
      <xs:element name="GetHostnameResponse">
        <xs:complexType><xs:sequence>
          <xs:element name="HostnameInformation" type="tt:HostnameInformation"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="GetScopes"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
      <xs:element name="GetScopesResponse">
        <xs:complexType><xs:sequence>
          <xs:element name="Scopes" type="tt:Scope" maxOccurs="unbounded"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="GetServices">
        <xs:complexType><xs:sequence><xs:element name="IncludeCapability" type="xs:boolean"/></xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="GetServicesResponse">
        <xs:complexType><xs:sequence>
          <xs:element name="Service" maxOccurs="unbounded">
            <xs:complexType><xs:sequence>
              <xs:element name="Namespace" type="xs:anyURI"/>
              <xs:element name="XAddr" type="xs:anyURI"/>
              <xs:any processContents="lax" minOccurs="0" maxOccurs="unbounded"/>
            </xs:sequence></xs:complexType>
          </xs:element>
        </xs:sequence></xs:complexType>
      </xs:element>
    </xs:schema>
    <xs:schema targetNamespace="http://www.onvif.org/ver10/media/wsdl" elementFormDefault="qualified">
      <xs:import namespace="http://www.onvif.org/ver10/schema"/>
      <xs:element name="GetProfiles"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
      <xs:element name="GetProfilesResponse">
        <xs:complexType><xs:sequence>
          <xs:element name="Profiles" type="tt:Profile" minOccurs="0" maxOccurs="unbounded"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="GetStreamUri">
        <xs:complexType><xs:sequence>
          <xs:element name="StreamSetup" type="tt:StreamSetup"/>
          <xs:element name="ProfileToken" type="xs:string"/>
        </xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="GetStreamUriResponse">
        <xs:complexType><xs:sequence><xs:element name="MediaUri" type="tt:MediaUri"/></xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="GetSnapshotUri">
        <xs:complexType><xs:sequence><xs:element name="ProfileToken" type="xs:string"/></xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="GetSnapshotUriResponse">
        <xs:complexType><xs:sequence><xs:element name="MediaUri" type="tt:MediaUri"/></xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="SetOSD">
        <xs:complexType><xs:sequence><xs:element name="OSD" type="tt:OSDConfiguration"/></xs:sequence></xs:complexType>
      </xs:element>
      <xs:element name="SetOSDResponse"><xs:complexType><xs:sequence/></xs:complexType></xs:element>
    </xs:schema>
  </wsdl:types>
  <wsdl:message name="GetSystemDateAndTimeRequest"><wsdl:part name="parameters" element="tds:GetSystemDateAndTime"/></wsdl:message>
  <wsdl:message name="GetSystemDateAndTimeResponse"><wsdl:part name="parameters" element="tds:GetSystemDateAndTimeResponse"/></wsdl:message>
  <wsdl:message name="SetSystemDateAndTimeRequest"><wsdl:part name="parameters" element="tds:SetSystemDateAndTime"/></wsdl:message>
  <wsdl:message name="SetSystemDateAndTimeResponse"><wsdl:part name="parameters" element="tds:SetSystemDateAndTimeResponse"/></wsdl:message>
  <wsdl:message name="GetDeviceInformationRequest"><wsdl:part name="parameters" element="tds:GetDeviceInformation"/></wsdl:message>
  <wsdl:message name="GetDeviceInformationResponse"><wsdl:part name="parameters" element="tds:GetDeviceInformationResponse"/></wsdl:message>
  <wsdl:message name="GetCapabilitiesRequest"><wsdl:part name="parameters" element="tds:GetCapabilities"/></wsdl:message>
  <wsdl:message name="GetCapabilitiesResponse"><wsdl:part name="parameters" element="tds:GetCapabilitiesResponse"/></wsdl:message>
  <wsdl:message name="SetHostnameRequest"><wsdl:part name="parameters" element="tds:SetHostname"/></wsdl:message>
  <wsdl:message name="SetHostnameResponse"><wsdl:part name="parameters" element="tds:SetHostnameResponse"/></wsdl:message>
  <wsdl:message name="GetHostnameRequest"><wsdl:part name="parameters" element="tds:GetHostname"/></wsdl:message>
  <wsdl:message name="GetHostnameResponse"><wsdl:part name="parameters" element="tds:GetHostnameResponse"/></wsdl:message>
  <wsdl:message name="GetScopesRequest"><wsdl:part name="parameters" element="tds:GetScopes"/></wsdl:message>
  <wsdl:message name="GetScopesResponse"><wsdl:part name="parameters" element="tds:GetScopesResponse"/></wsdl:message>
  <wsdl:message name="GetServicesRequest"><wsdl:part name="parameters" element="tds:GetServices"/></wsdl:message>
  <wsdl:message name="GetServicesResponse"><wsdl:part name="parameters" element="tds:GetServicesResponse"/></wsdl:message>
  <wsdl:message name="GetSnapshotUriRequest"><wsdl:part name="parameters" element="trt:GetSnapshotUri"/></wsdl:message>
  <wsdl:message name="GetSnapshotUriResponse"><wsdl:part name="parameters" element="trt:GetSnapshotUriResponse"/></wsdl:message>
  <wsdl:message name="GetProfilesRequest"><wsdl:part name="parameters" element="trt:GetProfiles"/></wsdl:message>
  <wsdl:message name="GetProfilesResponse"><wsdl:part name="parameters" element="trt:GetProfilesResponse"/></wsdl:message>
  <wsdl:message name="GetStreamUriRequest"><wsdl:part name="parameters" element="trt:GetStreamUri"/></wsdl:message>
  <wsdl:message name="GetStreamUriResponse"><wsdl:part name="parameters" element="trt:GetStreamUriResponse"/></wsdl:message>
  <wsdl:message name="SetOSDRequest"><wsdl:part name="parameters" element="trt:SetOSD"/></wsdl:message>
  <wsdl:message name="SetOSDResponse"><wsdl:part name="parameters" element="trt:SetOSDResponse"/></wsdl:message>
  <wsdl:portType name="Device">
    <wsdl:operation name="GetSystemDateAndTime"><wsdl:input message="tds:GetSystemDateAndTimeRequest"/><wsdl:output message="tds:GetSystemDateAndTimeResponse"/></wsdl:operation>
    <wsdl:operation name="SetSystemDateAndTime"><wsdl:input message="tds:SetSystemDateAndTimeRequest"/><wsdl:output message="tds:SetSystemDateAndTimeResponse"/></wsdl:operation>
    <wsdl:operation name="GetDeviceInformation"><wsdl:input message="tds:GetDeviceInformationRequest"/><wsdl:output message="tds:GetDeviceInformationResponse"/></wsdl:operation>
    <wsdl:operation name="GetCapabilities"><wsdl:input message="tds:GetCapabilitiesRequest"/><wsdl:output message="tds:GetCapabilitiesResponse"/></wsdl:operation>
    <wsdl:operation name="SetHostname"><wsdl:input message="tds:SetHostnameRequest"/><wsdl:output message="tds:SetHostnameResponse"/></wsdl:operation>
    <wsdl:operation name="GetHostname"><wsdl:input message="tds:GetHostnameRequest"/><wsdl:output message="tds:GetHostnameResponse"/></wsdl:operation>
    <wsdl:operation name="GetScopes"><wsdl:input message="tds:GetScopesRequest"/><wsdl:output message="tds:GetScopesResponse"/></wsdl:operation>
    <wsdl:operation name="GetServices"><wsdl:input message="tds:GetServicesRequest"/><wsdl:output message="tds:GetServicesResponse"/></wsdl:operation>
  </wsdl:portType>
  <wsdl:portType name="Media">
    <wsdl:operation name="GetProfiles"><wsdl:input message="tds:GetProfilesRequest"/><wsdl:output message="tds:GetProfilesResponse"/></wsdl:operation>
    <wsdl:operation name="GetStreamUri"><wsdl:input message="tds:GetStreamUriRequest"/><wsdl:output message="tds:GetStreamUriResponse"/></wsdl:operation>
    <wsdl:operation name="GetSnapshotUri"><wsdl:input message="tds:GetSnapshotUriRequest"/><wsdl:output message="tds:GetSnapshotUriResponse"/></wsdl:operation>
    <wsdl:operation name="SetOSD"><wsdl:input message="tds:SetOSDRequest"/><wsdl:output message="tds:SetOSDResponse"/></wsdl:operation>
  </wsdl:portType>
  <wsdl:binding name="DeviceBinding" type="tds:Device">
    <soap12:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/>
    <wsdl:operation name="GetSystemDateAndTime"><soap12:operation soapAction="http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="SetSystemDateAndTime"><soap12:operation soapAction="http://www.onvif.org/ver10/device/wsdl/SetSystemDateAndTime"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="GetDeviceInformation"><soap12:operation soapAction="http://www.onvif.org/ver10/device/wsdl/GetDeviceInformation"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="GetCapabilities"><soap12:operation soapAction="http://www.onvif.org/ver10/device/wsdl/GetCapabilities"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="SetHostname"><soap12:operation soapAction="http://www.onvif.org/ver10/device/wsdl/SetHostname"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="GetHostname"><soap12:operation soapAction="http://www.onvif.org/ver10/device/wsdl/GetHostname"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="GetScopes"><soap12:operation soapAction="http://www.onvif.org/ver10/device/wsdl/GetScopes"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="GetServices"><soap12:operation soapAction="http://www.onvif.org/ver10/device/wsdl/GetServices"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
  </wsdl:binding>
  <wsdl:binding name="MediaBinding" type="tds:Media">
    <soap12:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/>
    <wsdl:operation name="GetProfiles"><soap12:operation soapAction="http://www.onvif.org/ver10/media/wsdl/GetProfiles"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="GetStreamUri"><soap12:operation soapAction="http://www.onvif.org/ver10/media/wsdl/GetStreamUri"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="GetSnapshotUri"><soap12:operation soapAction="http://www.onvif.org/ver10/media/wsdl/GetSnapshotUri"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
    <wsdl:operation name="SetOSD"><soap12:operation soapAction="http://www.onvif.org/ver10/media/wsdl/SetOSD"/><wsdl:input><soap12:body use="literal"/></wsdl:input><wsdl:output><soap12:body use="literal"/></wsdl:output></wsdl:operation>
  </wsdl:binding>
</wsdl:definitions>
)";

// Expects four arguments in this order: description path, host, port and password; a missing one
// raises IndexError. Turning trust_env off makes requests ignore proxy variables and .netrc, so
// calls go directly to the box. `signed` adds a WS-Security header for admin with a digest
// password, while `plain` sends no credentials, which allows a test to compare both. MB uses the
// device namespace because the description defines both bindings there. `base` ends in a slash and
// the text in a newline, so a service name and further script lines can follow directly.
const char* const k_onvif_zeep_prologue = R"(import sys, requests
from zeep import Client
from zeep.exceptions import Fault
from zeep.transports import Transport
from zeep.wsse.username import UsernameToken

wsdl, host, port, password = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
session = requests.Session()
session.trust_env = False
transport = Transport(session=session, timeout=20)
signed = Client(wsdl, transport=transport, wsse=UsernameToken('admin', password, use_digest=True))
plain = Client(wsdl, transport=transport)
base = 'http://%s:%s/onvif/' % (host, port)
DB = '{http://www.onvif.org/ver10/device/wsdl}DeviceBinding'
MB = '{http://www.onvif.org/ver10/device/wsdl}MediaBinding'
)";
